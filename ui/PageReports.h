#pragma once
// A script of the program's own in every frame of a page, from each document's
// creation on, in a world of its own out of the page's reach. It reports to the
// page's console in lines that begin with a token made for it ("token:..."), which
// no page script can know, so that no page can speak for it.
#include <QString>

class QWebEnginePage;

class TPageReports {
public:
    // Inserts source, whose %1 is the token, into page's scripts as name.
    TPageReports(QWebEnginePage* page, const QString& name, const char* source);

    // What a console message reports behind "token:"; a null string when the
    // message is not one of the script's.
    QString Of(const QString& message) const;

private:
    QString token;
};
