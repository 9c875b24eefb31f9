#include "ReaderActs.h"

#include <algorithm>

namespace {

// Reports the target of each trusted click (or middle click) on a link, an image
// map's area or a form's submit button, and of each Enter in a form's field (a key on a link or
// a button reaches the page as a trusted click). It runs before any of the
// page's own handlers, so the target is the one the reader acted on.
const char* const ActWatcher = R"(
(function () {
  const token = "%1";
  const report = (kind, url) => { if (url) console.info(token + ":" + kind + ":" + url); };
  const clicked = function (event) {
    if (!event.isTrusted || !(event.target instanceof Element))
      return;
    const link = event.target.closest("a[href], area[href]");
    if (link) {
      report("link", link.href);
      return;
    }
    const submitter = event.target.closest("button, input");
    if (submitter && submitter.form && (submitter.type === "submit" || submitter.type === "image"))
      report("form", submitter.hasAttribute("formaction") ? submitter.formAction : submitter.form.action);
  };
  window.addEventListener("click", clicked, true);
  // The middle button opens a link in a window of its own.
  window.addEventListener("auxclick", (event) => { if (event.button === 1) clicked(event); }, true);
  window.addEventListener("keydown", function (event) {
    if (!event.isTrusted || event.key !== "Enter" || event.repeat || !(event.target instanceof Element))
      return;
    const field = event.target;
    if (field.tagName === "INPUT" && field.form)
      report("form", field.form.action);
  }, true);
})();
)";

// Acts kept waiting at most; the oldest goes first.
constexpr size_t MaxActs = 8;

QUrl WithoutQuery(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

TReaderActs::TReaderActs(QWebEnginePage* page, QObject* parent)
    : QObject(parent), reports(page, QStringLiteral("act-watcher"), ActWatcher)
{
}

bool TReaderActs::Report(const QString& message)
{
    const QString rest = reports.Of(message);
    if (rest.size() <= 5)   // not the watcher's, or no address behind "link:" or "form:"
        return false;
    const bool form = rest.startsWith(QLatin1String("form:"));
    if (!form && !rest.startsWith(QLatin1String("link:")))
        return true;
    const QUrl target(rest.mid(5));
    if (!target.isValid())
        return true;
    acts.push_back({form, target, {}});
    acts.back().Since.start();
    if (acts.size() > MaxActs)
        acts.pop_front();
    return true;
}

bool TReaderActs::Take(const QUrl& url)
{
    std::erase_if(acts, [](const TAct& act) { return act.Since.elapsed() > ActTimeMs; });
    const auto act = std::find_if(acts.begin(), acts.end(), [&](const TAct& a) {
        return a.Form ? WithoutQuery(a.Target) == WithoutQuery(url) : a.Target == url;
    });
    if (act == acts.end())
        return false;
    acts.erase(act);
    return true;
}
