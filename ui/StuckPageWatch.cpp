#include "StuckPageWatch.h"

#include <QPointer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <csignal>
#include <sys/types.h>

namespace {

// How long the page has to answer before a command before its renderer is
// replaced: Back, Forward, Home and Reload must not wait on a stuck page. The same
// allowance for a renderer that is only slow, up to CommandLongestWait.
constexpr int CommandAnswerTime = 1000;
constexpr int CommandLongestWait = 3000;
// A renderer whose main thread ran at least this share of the wait is stuck in a
// script; the wait is looked at again after AnswerRecheckTime.
constexpr double StuckRunShare = 0.4;
// How long a replaced renderer may take to go.
constexpr int RendererEndTime = 3000;

} // namespace

TStuckPageWatch::TStuckPageWatch(QWebEnginePage* watched, QObject* parent) : QObject(parent), page(watched)
{
    answerWait.setSingleShot(true);
    connect(&answerWait, &QTimer::timeout, this, [this] {
        if (!pinging)
            return;
        if (!Stuck(answerClock, CommandLongestWait)) {
            answerWait.start(AnswerRecheckTime);
            return;
        }
        pinging = false;
        ++pingSerial;   // a late answer no longer counts
        ReplaceRenderer();
    });
    rendererEndWait.setSingleShot(true);
    rendererEndWait.setInterval(RendererEndTime);
    connect(&rendererEndWait, &QTimer::timeout, this, [this] { RunWaitingCommands(); });
    // A renderer that has shown a page is up and has answered; one still starting
    // is not judged.
    connect(page, &QWebEnginePage::loadFinished, this, [this] {
        rendererAlive = true;
        // A page that finished loading meanwhile answers for its renderer as well
        // (the command's own navigation may take the asked page away unanswered).
        if (pinging)
            PageAnswers();
    });
}

void TStuckPageWatch::RendererGone()
{
    rendererAlive = false;
    if (rendererEndWait.isActive()) {
        rendererEndWait.stop();
        RunWaitingCommands();
    }
}

void TStuckPageWatch::Forget()
{
    disconnect(page, nullptr, this, nullptr);
    pinging = false;
    ++pingSerial;
}

void TStuckPageWatch::WhenAnswering(std::function<void()> command)
{
    // While a renderer that stopped answering goes, the command waits for the new one.
    if (rendererEndWait.isActive()) {
        waitingCommands.push_back(std::move(command));
        return;
    }
    command();
    // A renderer that has not yet shown a page (one still starting) is not judged.
    const qint64 pid = page->renderProcessPid();
    if (!rendererAlive || pid <= 0)
        return;
    // The page has a moment to show that it still answers; if it does not, and its
    // renderer is busy in a script, the renderer is replaced and the command given
    // again to the new one (on the stuck one it never took effect).
    waitingCommands.push_back(std::move(command));
    if (pinging)
        return;
    pinging = true;
    const int serial = ++pingSerial;
    answerClock.Start(pid);
    answerWait.start(CommandAnswerTime);
    QPointer<TStuckPageWatch> self = this;
    page->runJavaScript(QStringLiteral("1"), QWebEngineScript::ApplicationWorld, [self, serial](const QVariant& result) {
        // Only the page's own answer counts: the engine answers what is still asked
        // with nothing when the page goes.
        if (self && self->pinging && serial == self->pingSerial && result.toInt() == 1)
            self->PageAnswers();
    });
}

void TStuckPageWatch::PageAnswers()
{
    // The commands took effect on a renderer that works: nothing to give again.
    pinging = false;
    ++pingSerial;
    answerWait.stop();
    waitingCommands.clear();
}

bool TStuckPageWatch::Stuck(const TRendererClock& clock, int longestWait)
{
    // Unknown counts as stuck: the short wait is what the reader was promised.
    const double share = clock.RunShare();
    return share < 0 || share >= StuckRunShare || clock.Elapsed() >= longestWait;
}

void TStuckPageWatch::ReplaceRenderer()
{
    // As a browser does with a page that stopped answering: its renderer goes, and
    // the engine starts a new one for what the page does next. Its history stays.
    const qint64 pid = page->renderProcessPid();
    if (pid <= 0) {
        RunWaitingCommands();
        return;
    }
    rendererEndWait.start();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void TStuckPageWatch::RunWaitingCommands()
{
    rendererEndWait.stop();
    std::vector<std::function<void()>> commands;
    commands.swap(waitingCommands);
    QPointer<TStuckPageWatch> self = this;
    for (auto& command : commands) {
        command();
        if (!self)
            return;
    }
}
