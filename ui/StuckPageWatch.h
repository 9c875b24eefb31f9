#pragma once
// Back, Forward, Home and Reload must not wait on a page stuck in a script. Each
// of the engine's navigations is given through this watch: a page that does not
// answer soon after while its renderer is busy in a script has its renderer
// replaced (as a browser does with a page that stopped answering; its history
// stays) and the command runs again on the new one.
#include "RendererClock.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

class QWebEnginePage;

class TStuckPageWatch : public QObject
{
public:
    TStuckPageWatch(QWebEnginePage* page, QObject* parent);

    // Runs command, one of the engine's navigations, and watches that the page
    // still answers.
    void WhenAnswering(std::function<void()> command);
    // The page's renderer answered something on its own (a report of the page).
    void RendererAnswered() { rendererAlive = true; }
    void RendererGone();
    // The page is going: a late answer no longer counts.
    void Forget();

    // Whether a renderer that ran as clock says, after waiting up to longestWait,
    // is stuck in a script rather than only slow.
    static bool Stuck(const TRendererClock& clock, int longestWait);
    // How soon a wait for a renderer that is only slow is looked at again.
    static constexpr int AnswerRecheckTime = 250;

private:
    void ReplaceRenderer();
    void RunWaitingCommands();
    void PageAnswers();   // the renderer works: the commands given stand

    QWebEnginePage* page;
    // The page's renderer has answered since it started; commands wait for it.
    bool rendererAlive = false;
    bool pinging = false;
    int pingSerial = 0;
    QTimer answerWait;
    TRendererClock answerClock;
    QTimer rendererEndWait;   // running while a replaced renderer goes
    std::vector<std::function<void()>> waitingCommands;   // to run (again) on the next renderer
};
