/*
 * Puts a small shell script named xdg-open in a temporary folder and places that folder first on
 * PATH. Each run of the script appends one line to a record file, which Runs parses anew on each
 * call and Addresses reduces to the addresses. The destructor puts the saved PATH back.
 */
#include "StandInOpener.h"

#include <QFile>


TStandInOpener::TStandInOpener() : record(folder.filePath(QStringLiteral("record"))), path(qgetenv("PATH"))
{
    const QString opener = folder.filePath(QStringLiteral("xdg-open"));
    QFile script(opener);
    if (!script.open(QIODevice::WriteOnly))
        qFatal("cannot write the stand-in xdg-open");
    // perl lists what it has open once its own look at the folder is closed again;
    // the shell's descriptor on this script is closed by the exec.
    script.write(QStringLiteral("#!/bin/sh\n"
                                "fds=$(exec perl -e 'opendir(my $d, \"/proc/self/fd\") or die; "
                                "my @f = grep { /^[0-9]+$/ } readdir($d); closedir($d); "
                                "print join(\" \", sort { $a <=> $b } grep { -e \"/proc/self/fd/$_\" } @f)')\n"
                                "printf '%s|%s|%s|%s\\n' \"${LD_LIBRARY_PATH-(unset)}\" \"${QT_PLUGIN_PATH-(unset)}\" \"$fds\" \"$*\" "
                                ">> '%1'\n")
                     .arg(record)
                     .toLocal8Bit());
    script.close();
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The old PATH stays behind the folder, so the script can still find perl.
    qputenv("PATH", folder.path().toLocal8Bit() + ":" + path);
}

TStandInOpener::~TStandInOpener()
{
    qputenv("PATH", path);
}

QList<TStandInOpener::TRun> TStandInOpener::Runs() const
{
    QList<TRun> runs;
    QFile file(record);
    // The record appears with the first run, so a missing file means no runs yet.
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('|');
        // Skips the empty piece after the last newline. The address comes last and is joined
        // again, since it may contain "|" itself.
        if (fields.size() >= 4)
            runs.append({QString::fromLocal8Bit(fields[0]), QString::fromLocal8Bit(fields[2]),
                         QString::fromLocal8Bit(fields.mid(3).join('|')), QString::fromLocal8Bit(fields[1])});
    }
    return runs;
}

QStringList TStandInOpener::Addresses() const
{
    QStringList addresses;
    for (const TRun& run : Runs())
        addresses << run.Address;
    return addresses;
}
