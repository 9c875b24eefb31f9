#pragma once
// What the reader's own hand asked for: the link or form the reader clicked, or
// activated with a key, in the page. A script in a world of its own, out of the
// page's reach, reports the target of each such act as the page sees it happen
// (events a script makes are not the reader's and are not reported). An address
// outside the book goes to the desktop only as the target of one such act, once:
// a timer's or a script's navigation, or window.open, opens nothing, whatever the
// reader did before.
#include "PageReports.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>

class QWebEnginePage;

class TReaderActs : public QObject
{
public:
    // How long an act's target waits for the navigation it causes.
    static constexpr int ActTimeMs = 2000;

    TReaderActs(QWebEnginePage* page, QObject* parent);

    // Whether a console message of the page is the watcher's report; it is taken.
    bool Report(const QString& message);
    // Whether url is the target of an act of the reader's not yet used; it is used
    // up by this.
    bool Take(const QUrl& url);

private:
    struct TAct {
        bool Form;   // a form's address: the query the form makes is its own
        QUrl Target;
        QElapsedTimer Since;
    };
    TPageReports reports;
    std::deque<TAct> acts;
};
