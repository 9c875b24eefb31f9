#pragma once
// Escape goes to the page first: only an Escape that the page leaves alone (no
// handler of its own prevented it, no text field has the focus) is passed on to
// the window, as a key no control took. A script in a world of its own, out of the
// page's reach, reports each Escape the reader pressed once the page has seen it;
// one the page does not answer in time (a page stuck in a script) is passed on as
// it was pressed.
#include "PageReports.h"
#include "RendererClock.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

class QKeyEvent;
class QWebEnginePage;

class TEscapeWatch : public QObject
{
public:
    // passOn gives an Escape to the window, with the keys held with it and whether
    // it was a held-down key's repeat.
    using TPassOn = std::function<void(Qt::KeyboardModifiers, bool)>;
    TEscapeWatch(QWebEnginePage* page, TPassOn passOn, QObject* parent);

    // An Escape the reader pressed while the page was shown.
    void Pressed(const QKeyEvent& key);
    // Whether a console message of the page is the watcher's report.
    bool IsReport(const QString& message) const;
    // The page's answer to the oldest Escape it was given ("pass" or "keep").
    void Answered(const QString& report);
    // The page's renderer went: what it never answered, it never will.
    void RendererGone();

private:
    void SettleOverdue();

    QWebEnginePage* page;
    TPassOn passOn;
    TPageReports reports;

    // The Escapes given to the page, oldest first, until the page answers them; one
    // passed on for want of an answer stays (settled) until its late answer comes.
    struct TPendingEscape {
        qint64 due;   // when it counts as unanswered
        Qt::KeyboardModifiers held;
        bool repeat;
        bool settled;
        TRendererClock clock;   // how much the renderer ran while it waited
    };
    std::deque<TPendingEscape> escapes;
    QTimer escapeWait;
};
