#include "EscapeWatch.h"

#include "StuckPageWatch.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QPointer>
#include <QWebEnginePage>

namespace {

// Watches the page's Escape keys from a world of its own, out of the page's
// reach, and answers each one the reader pressed once the page has seen it:
// "pass" for a plain Escape that no handler of the page prevented and that no
// text field took, "keep" for any other (with Shift, Ctrl, Alt or Meta, a
// held-down key's repeats, one the page took). An Escape the page made itself
// (dispatchEvent) gets no answer.
const char* const EscapeWatcher = R"(
(function () {
  const token = "%1";
  function editable(element) {
    while (element && element.shadowRoot && element.shadowRoot.activeElement)
      element = element.shadowRoot.activeElement;
    if (!element)
      return false;
    if (element.isContentEditable)
      return true;
    const tag = element.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT")
      return true;
    if (tag !== "INPUT")
      return false;
    const plain = ["button", "checkbox", "radio", "submit", "reset", "image", "file", "color", "range", "hidden"];
    return !plain.includes((element.type || "").toLowerCase());
  }
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !event.isTrusted)
      return;
    if (event.repeat || event.shiftKey || event.ctrlKey || event.altKey || event.metaKey) {
      console.info(token + ":keep");
      return;
    }
    const inField = editable(document.activeElement);
    setTimeout(function () {
      console.info(token + (!event.defaultPrevented && !inField ? ":pass" : ":keep"));
    }, 0);
  }, true);
})();
)";

// How long an Escape waits for the page's answer before it counts as one the
// page left alone: a page stuck in a script never answers. A page whose renderer
// did not run for most of that time is only slow (a busy machine) and gets longer,
// up to EscapeLongestWait.
constexpr int EscapeAnswerTime = 500;
constexpr int EscapeLongestWait = 3000;

} // namespace

TEscapeWatch::TEscapeWatch(QWebEnginePage* watched, TPassOn pass, QObject* parent)
    : QObject(parent), page(watched), passOn(std::move(pass)),
      reports(watched, QStringLiteral("escape-watcher"), EscapeWatcher)
{

    escapeWait.setSingleShot(true);
    connect(&escapeWait, &QTimer::timeout, this, [this] { SettleOverdue(); });
    // A new document answers for its own keys; what an earlier one left
    // unanswered is settled already or will be by its time.
    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        while (!escapes.empty() && escapes.front().settled)
            escapes.pop_front();
    });
}

void TEscapeWatch::Pressed(const QKeyEvent& key)
{
    // The page answers every Escape it is given; one it does not answer in time is
    // passed on as it was pressed.
    TPendingEscape escape{QDateTime::currentMSecsSinceEpoch() + EscapeAnswerTime, key.modifiers(), key.isAutoRepeat(),
                          false, {}};
    escape.clock.Start(page->renderProcessPid());
    escapes.push_back(escape);
    if (!escapeWait.isActive())
        escapeWait.start(EscapeAnswerTime);
}

bool TEscapeWatch::IsReport(const QString& message) const
{
    return reports.Of(message).size() == 4;   // "pass" or "keep"
}

void TEscapeWatch::Answered(const QString& report)
{
    const QString answer = reports.Of(report);
    // The answers come in the order of the keys.
    if (!escapes.empty()) {
        const bool settled = escapes.front().settled;
        escapes.pop_front();
        if (settled)
            return;   // passed on already, the page was too late
        if (escapes.empty())
            escapeWait.stop();
    }
    if (answer == QLatin1String("pass"))
        passOn(Qt::NoModifier, false);
}

void TEscapeWatch::RendererGone()
{
    for (TPendingEscape& escape : escapes)
        escape.due = 0;
    QPointer<TEscapeWatch> self = this;
    SettleOverdue();
    if (self)
        escapes.clear();
}

void TEscapeWatch::SettleOverdue()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QPointer<TEscapeWatch> self = this;
    for (auto& escape : escapes) {
        if (escape.settled)
            continue;
        if (escape.due > now) {
            escapeWait.start(static_cast<int>(escape.due - now));
            return;
        }
        if (!TStuckPageWatch::Stuck(escape.clock, EscapeLongestWait)) {
            escape.due = now + TStuckPageWatch::AnswerRecheckTime;
            escapeWait.start(TStuckPageWatch::AnswerRecheckTime);
            return;
        }
        escape.settled = true;
        passOn(escape.held, escape.repeat);
        if (!self)
            return;   // the Escape closed the window
    }
}
