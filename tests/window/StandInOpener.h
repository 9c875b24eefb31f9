#pragma once
// A stand-in for the desktop's handler of outside addresses (xdg-open), first on
// PATH while it lives. Each time it runs it notes the address it was given, the
// LD_LIBRARY_PATH and QT_PLUGIN_PATH it runs with and the descriptors it holds open.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <optional>

class TStandInOpener
{
public:
    TStandInOpener();
    ~TStandInOpener();
    TStandInOpener(const TStandInOpener&) = delete;
    TStandInOpener& operator=(const TStandInOpener&) = delete;

    struct TRun {
        QString Libraries;     // "(unset)" when it had none
        QString Descriptors;   // its open descriptors, "0 1 2"
        QString Address;
        QString QtPlugins;     // its QT_PLUGIN_PATH, "(unset)" when it had none
    };
    QList<TRun> Runs() const;
    QStringList Addresses() const;

private:
    QTemporaryDir folder;
    QString record;
    QByteArray path;
};
