#include "DesktopOpener.h"

#include "platform/ReaderEnvironment.h"

#include <QDesktopServices>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

bool OpenOnDesktop(const QUrl& url)
{
    const platform::TReaderLibraryPath& libraries = platform::DesktopLibraryPath();
    if (!libraries.Set)
        return QDesktopServices::openUrl(url);
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return false;
    // Everything else as this process has it, byte for byte.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    if (libraries.Value)
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QString::fromLocal8Bit(*libraries.Value));
    QProcess process;
    process.setProgram(opener);
    process.setArguments({QString::fromLatin1(url.toEncoded())});
    process.setProcessEnvironment(environment);
    return process.startDetached();
}
