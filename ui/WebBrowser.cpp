#include "WebBrowser.h"

#include "BookUrlGuard.h"
#include "platform/Errors.h"
#include "platform/qt/DesktopOpener.h"

#include <QAction>
#include <QChildEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFindTextResult>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/types.h>

namespace {

// The browser commands of the view's own keys hide every failure, as the
// toolbar's do: a key that cannot do its job does nothing.
template <typename Command>
void Discarding(Command&& command) noexcept
{
    try {
        command();
    } catch (...) {
    }
}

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
// How long the page has to answer before a command before its renderer is
// replaced: Back, Forward, Home and Reload must not wait on a stuck page. The same
// allowance for a renderer that is only slow, up to CommandLongestWait.
constexpr int CommandAnswerTime = 1000;
constexpr int CommandLongestWait = 3000;
// A renderer whose main thread ran at least this share of the wait is stuck in a
// script; the wait is looked at again after AnswerRecheckTime.
constexpr double StuckRunShare = 0.4;
constexpr int AnswerRecheckTime = 250;
// How long a replaced renderer may take to go.
constexpr int RendererEndTime = 3000;

constexpr double MinZoom = 0.25;
constexpr double MaxZoom = 5.0;

} // namespace

// The view's page: links out of the book, script boxes, the Escape report.
class TBookPage : public QWebEnginePage
{
public:
    explicit TBookPage(TWebBrowser* owner) : QWebEnginePage(owner), view(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        // A page leaving the book (a link, or the page sending itself away) goes to
        // the desktop's handler and the book stays on its page. A frame inside a
        // page may still load what it embeds.
        // Only the reader sends the book away: a page's own redirect is dropped.
        if (TWebBrowser::LeavesTheBook(url) && (isMainFrame || type == NavigationTypeLinkClicked)) {
            if (view->readerInput->ActedRecently() && !OpenOnDesktop(url))
                view->ShowViewMessage(QStringLiteral("No program is set up to open %1").arg(url.toDisplayString()));
            return false;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

    void javaScriptAlert(const QUrl&, const QString& msg) override
    {
        QMessageBox box(QMessageBox::Information, view->DialogCaption(), msg, QMessageBox::Ok, view->window());
        box.exec();
    }

    bool javaScriptConfirm(const QUrl&, const QString& msg) override
    {
        QMessageBox box(QMessageBox::Question, view->DialogCaption(), msg, QMessageBox::Ok | QMessageBox::Cancel,
                        view->window());
        return box.exec() == QMessageBox::Ok;
    }

    bool javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result) override
    {
        bool ok = false;
        const QString text =
            QInputDialog::getText(view->window(), view->DialogCaption(), msg, QLineEdit::Normal, defaultValue, &ok);
        if (ok && result != nullptr)
            *result = text;
        return ok;
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override
    {
        const QString& token = view->escapeToken;
        if (message.size() != token.size() + 5 || !message.startsWith(token) || message[token.size()] != u':')
            return;
        view->PageAnswered(message.mid(token.size() + 1));
    }

private:
    TWebBrowser* view;
};

TWebBrowser::TWebBrowser(QWidget* parent)
    : QWebEngineView(parent), escapeToken(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // Watches the engine's view (a child widget, made with the page) from the start.
    readerInput = new TReaderInput(this);
    auto* bookPage = new TBookPage(this);
    setPage(bookPage);
    urlGuard = new TBookUrlGuard(this);
    urlGuard->Guard(bookPage);
    // A PDF inside the book opens in the engine's own viewer instead of downloading.
    bookPage->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    bookPage->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);

    QWebEngineScript watcher;
    watcher.setName(QStringLiteral("escape-watcher"));
    watcher.setSourceCode(QString::fromLatin1(EscapeWatcher).arg(escapeToken));
    watcher.setInjectionPoint(QWebEngineScript::DocumentCreation);
    watcher.setWorldId(QWebEngineScript::ApplicationWorld);
    watcher.setRunsOnSubFrames(true);
    bookPage->scripts().insert(watcher);

    escapeWait.setSingleShot(true);
    connect(&escapeWait, &QTimer::timeout, this, [this] { SettleOverdueEscapes(); });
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
    connect(bookPage, &QWebEnginePage::loadFinished, this, [this] {
        rendererAlive = true;
        // A page that finished loading meanwhile answers for its renderer as well
        // (the command's own navigation may take the asked page away unanswered).
        if (pinging)
            PageAnswers();
    });
    connect(bookPage, &QWebEnginePage::renderProcessTerminated, this, [this] {
        rendererAlive = false;
        // What the gone renderer never answered, it never will.
        for (TPendingEscape& escape : escapes)
            escape.due = 0;
        SettleOverdueEscapes();
        escapes.clear();
        if (rendererEndWait.isActive()) {
            rendererEndWait.stop();
            RunWaitingCommands();
        }
    });
    // A new document answers for its own keys; what an earlier one left
    // unanswered is settled already or will be by its time.
    connect(bookPage, &QWebEnginePage::loadStarted, this, [this] {
        while (!escapes.empty() && escapes.front().settled)
            escapes.pop_front();
    });

    connect(this, &QWebEngineView::titleChanged, this,
            [this](const QString& title) { emit OnTitleChange(TitleText(url(), title)); });
    connect(this, &QWebEngineView::printFinished, this, [this](bool) { printer.reset(); });
    connect(bookPage, &QWebEnginePage::pdfPrintingFinished, this, [this](const QString& filePath, bool success) {
        if (!success)
            ShowViewMessage(QStringLiteral("Could not print to %1").arg(filePath));
        emit PdfPrinted(filePath, success);
    });

    // target=_blank and window.open: a page of the book opens in this view, an
    // address outside it in the desktop's handler when the reader asked for it.
    connect(bookPage, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const QUrl url = request.requestedUrl();
        if (!url.isValid() || url.isEmpty())
            return;
        if (LeavesTheBook(url)) {
            if (readerInput->ActedRecently() && !OpenOnDesktop(url))
                ShowViewMessage(QStringLiteral("No program is set up to open %1").arg(url.toDisplayString()));
        } else if (urlGuard->Allows(url)) {
            load(url);
        }
    });
    connect(bookPage->profile(), &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) {
                if (download->page() == page())
                    OfferDownload(download);
            });

    // The view's keys work wherever the focus is in the window, as a browser's do;
    // selecting and copying only while the page has the focus (elsewhere they are
    // the focused control's).
    const auto key = [this](QKeySequence sequence, auto action, Qt::ShortcutContext context = Qt::WindowShortcut) {
        auto* shortcut = new QShortcut(sequence, this);
        shortcut->setContext(context);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    key(QKeySequence(Qt::ALT | Qt::Key_Left), [this] { Discarding([this] { GoBack(); }); });
    key(QKeySequence(Qt::ALT | Qt::Key_Right), [this] { Discarding([this] { GoForward(); }); });
    key(QKeySequence(Qt::Key_F5), [this] { Discarding([this] { Refresh(); }); });
    key(QKeySequence(Qt::CTRL | Qt::Key_R), [this] { Discarding([this] { Refresh(); }); });
    key(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { OpenFindBar(); });
    printKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
    printKey->setContext(Qt::WindowShortcut);
    connect(printKey, &QShortcut::activated, this, [this] {
        if (printItem)
            printItem->trigger();
        else
            Discarding([this] { ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DODEFAULT); });
    });
    key(QKeySequence(Qt::CTRL | Qt::Key_Plus), [this] { Zoom(1); });
    key(QKeySequence(Qt::CTRL | Qt::Key_Equal), [this] { Zoom(1); });
    key(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] { Zoom(-1); });
    key(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { setZoomFactor(1.0); });
    key(QKeySequence(Qt::CTRL | Qt::Key_A), [this] { page()->triggerAction(QWebEnginePage::SelectAll); },
        Qt::WidgetWithChildrenShortcut);
    key(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { page()->triggerAction(QWebEnginePage::Copy); },
        Qt::WidgetWithChildrenShortcut);
}

TWebBrowser::~TWebBrowser()
{
    // The page goes with the view's children, after this view's own members: what
    // it tells this view on its way out (loads ending, scripts' answers) must not
    // reach them.
    disconnect(page(), nullptr, this, nullptr);
    pinging = false;
    ++pingSerial;
}

void TWebBrowser::BindPrintKey(QAction* item)
{
    printItem = item;
    const auto follow = [this] { printKey->setEnabled(!printItem || printItem->isVisible()); };
    connect(item, &QAction::changed, printKey, follow);
    follow();
}

QString TWebBrowser::TitleText(const QUrl& url, const QString& engineTitle)
{
    // The engine never reports "no title": for an untitled file it makes one up from
    // the address, the file's name (or the whole address for its own error pages).
    // The viewer's title rule expects the page's path there, and turns a path inside
    // the book back into the file name, so a page really titled like its own file
    // name ends up with the same caption either way.
    if (url.isLocalFile()
        && (engineTitle.isEmpty() || engineTitle == url.fileName() || engineTitle == url.toString()
            || engineTitle == url.toDisplayString()))
        return QDir::toNativeSeparators(url.toLocalFile());
    return engineTitle;
}

bool TWebBrowser::LeavesTheBook(const QUrl& url)
{
    if (url.isLocalFile() || url.isEmpty())
        return false;
    // What a page makes for itself stays in the view.
    const QString scheme = url.scheme().toLower();
    return scheme != QLatin1String("data") && scheme != QLatin1String("blob") && scheme != QLatin1String("about")
        && scheme != QLatin1String("javascript");
}

void TWebBrowser::ConfineTo(const std::string& folder)
{
    urlGuard->SetFolder(QString::fromLocal8Bit(folder));
}

void TWebBrowser::SetDialogCaption(std::function<QString()> caption)
{
    dialogCaption = std::move(caption);
}

QString TWebBrowser::DialogCaption() const
{
    return dialogCaption ? dialogCaption() : window()->windowTitle();
}

void TWebBrowser::QuietEngineStartUp()
{
    if (!qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=false\nqt.webenginecontext.info=false"));
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level") && !flags.contains("--enable-logging")) {
        // Errors and warnings of the engine itself (such as a missing GPU) only.
        flags += flags.isEmpty() ? "--log-level=3" : " --log-level=3";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

void TWebBrowser::childEvent(QChildEvent* event)
{
    // The engine renders into a child widget that takes the keyboard focus.
    if (event->added() && event->child()->isWidgetType()) {
        event->child()->installEventFilter(this);
        if (readerInput != nullptr)
            event->child()->installEventFilter(readerInput);
    }
    QWebEngineView::childEvent(event);
}

bool TWebBrowser::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != findBar) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const Qt::KeyboardModifiers held =
                key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
            if (key->key() == Qt::Key_Escape) {
                // Without a document there is no page to give Escape to, and nothing
                // would report it back: it goes on to the window at once.
                if (url().isEmpty()) {
                    if (held == Qt::NoModifier && !key->isAutoRepeat())
                        PassEscapeOn();
                    return true;
                }
                // The page answers every Escape it is given; one it does not answer
                // in time is passed on as it was pressed.
                TPendingEscape escape{QDateTime::currentMSecsSinceEpoch() + EscapeAnswerTime, key->modifiers(),
                                      key->isAutoRepeat(), false, {}};
                escape.clock.Start(page()->renderProcessPid());
                escapes.push_back(escape);
                if (!escapeWait.isActive())
                    escapeWait.start(EscapeAnswerTime);
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::BackButton) {
                Discarding([this] { GoBack(); });
                return true;
            }
            if (mouse->button() == Qt::ForwardButton) {
                Discarding([this] { GoForward(); });
                return true;
            }
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

void TWebBrowser::resizeEvent(QResizeEvent* event)
{
    QWebEngineView::resizeEvent(event);
    if (findBar != nullptr) {
        findBar->adjustSize();
        findBar->move(std::max(0, width() - findBar->width() - 8), 0);
    }
}

void TWebBrowser::PassEscapeOn(Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    // As a key no control took, the way the window's cancel button expects it.
    if (parentWidget() == nullptr)
        return;
    QKeyEvent passed(QEvent::KeyPress, Qt::Key_Escape, modifiers, QString(), autoRepeat);
    passed.ignore();
    QCoreApplication::sendEvent(parentWidget(), &passed);
}

void TWebBrowser::PageAnswered(const QString& answer)
{
    rendererAlive = true;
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
        PassEscapeOn();
}

void TWebBrowser::SettleOverdueEscapes()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QPointer<TWebBrowser> self = this;
    for (auto& escape : escapes) {
        if (escape.settled)
            continue;
        if (escape.due > now) {
            escapeWait.start(static_cast<int>(escape.due - now));
            return;
        }
        if (!Stuck(escape.clock, EscapeLongestWait)) {
            escape.due = now + AnswerRecheckTime;
            escapeWait.start(AnswerRecheckTime);
            return;
        }
        escape.settled = true;
        PassEscapeOn(escape.held, escape.repeat);
        if (!self)
            return;   // the Escape closed the window
    }
}

void TWebBrowser::WhenAnswering(std::function<void()> command)
{
    // While a renderer that stopped answering goes, the command waits for the new one.
    if (rendererEndWait.isActive()) {
        waitingCommands.push_back(std::move(command));
        return;
    }
    command();
    // A renderer that has not yet shown a page (one still starting) is not judged.
    const qint64 pid = page()->renderProcessPid();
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
    QPointer<TWebBrowser> self = this;
    page()->runJavaScript(QStringLiteral("1"), QWebEngineScript::ApplicationWorld, [self, serial](const QVariant& result) {
        // Only the page's own answer counts: the engine answers what is still asked
        // with nothing when the page goes.
        if (self && self->pinging && serial == self->pingSerial && result.toInt() == 1)
            self->PageAnswers();
    });
}

void TWebBrowser::PageAnswers()
{
    // The commands took effect on a renderer that works: nothing to give again.
    pinging = false;
    ++pingSerial;
    answerWait.stop();
    waitingCommands.clear();
}

bool TWebBrowser::Stuck(const TRendererClock& clock, int longestWait)
{
    // Unknown counts as stuck: the short wait is what the reader was promised.
    const double share = clock.RunShare();
    return share < 0 || share >= StuckRunShare || clock.Elapsed() >= longestWait;
}

void TWebBrowser::ReplaceRenderer()
{
    // As a browser does with a page that stopped answering: its renderer goes, and
    // the engine starts a new one for what the page does next. Its history stays.
    const qint64 pid = page()->renderProcessPid();
    if (pid <= 0) {
        RunWaitingCommands();
        return;
    }
    rendererEndWait.start();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void TWebBrowser::RunWaitingCommands()
{
    rendererEndWait.stop();
    std::vector<std::function<void()>> commands;
    commands.swap(waitingCommands);
    QPointer<TWebBrowser> self = this;
    for (auto& command : commands) {
        command();
        if (!self)
            return;
    }
}

void TWebBrowser::ShowViewMessage(const QString& text)
{
    QMessageBox box(QMessageBox::Warning, DialogCaption(), text, QMessageBox::Ok, window());
    box.exec();
}

void TWebBrowser::Zoom(int steps)
{
    const double factor = std::clamp(zoomFactor() * std::pow(1.1, steps), MinZoom, MaxZoom);
    setZoomFactor(factor);
}

void TWebBrowser::OfferDownload(QWebEngineDownloadRequest* download)
{
    const QString suggested = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    const QString target = QFileDialog::getSaveFileName(window(), QStringLiteral("Save As"), suggested);
    if (target.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo where(target);
    download->setDownloadDirectory(where.absolutePath());
    download->setDownloadFileName(where.fileName());
    connect(download, &QWebEngineDownloadRequest::stateChanged, this,
            [this, download, target](QWebEngineDownloadRequest::DownloadState state) {
                if (state == QWebEngineDownloadRequest::DownloadInterrupted)
                    ShowViewMessage(
                        QStringLiteral("Could not save %1: %2").arg(target, download->interruptReasonString()));
            });
    download->accept();
}

void TWebBrowser::OpenFindBar()
{
    if (findBar == nullptr) {
        findBar = new TFindBar(this);
        findBar->installEventFilter(this);
    }
    findBar->adjustSize();
    findBar->move(std::max(0, width() - findBar->width() - 8), 0);
    findBar->show();
    findBar->raise();
    findBar->Field->setFocus();
    findBar->Field->selectAll();
}

void TWebBrowser::Navigate(const std::string& path)
{
    if (path.empty())
        throw Exception("There is no address to go to");
    const QUrl url = QUrl::fromLocalFile(QString::fromLocal8Bit(path));
    WhenAnswering([this, url] { load(url); });
}

void TWebBrowser::GoBack()
{
    if (!history()->canGoBack())
        throw Exception("There is no earlier page to go back to");
    WhenAnswering([this] { back(); });
}

void TWebBrowser::GoForward()
{
    if (!history()->canGoForward())
        throw Exception("There is no later page to go forward to");
    WhenAnswering([this] { forward(); });
}

void TWebBrowser::Refresh()
{
    if (url().isEmpty())
        throw Exception("There is no page to reload");
    WhenAnswering([this] { reload(); });
}

void TWebBrowser::ExecWB(int cmdID, int cmdexecopt)
{
    if (cmdID != OLECMDID_PRINT || cmdexecopt != OLECMDEXECOPT_DODEFAULT)
        throw Exception("The command is not supported");
    if (url().isEmpty())
        throw Exception("There is no page to print");
    if (printer)
        throw Exception("The page is still being printed");
    auto job = std::make_unique<QPrinter>(QPrinter::HighResolution);
    QPrintDialog dialog(job.get(), window());
    if (dialog.exec() != QDialog::Accepted)
        throw Exception("Printing was cancelled");
    PrintTo(std::move(job));
}

void TWebBrowser::PrintTo(std::unique_ptr<QPrinter> job)
{
    if (job->outputFormat() == QPrinter::PdfFormat && !job->outputFileName().isEmpty()) {
        // The engine writes the PDF itself, text as text. Drawing the printed pages
        // onto a PDF printer would store every page as one large picture.
        page()->printToPdf(job->outputFileName(), job->pageLayout(), job->pageRanges());
        return;
    }
    // The engine prints in the background and reports through printFinished; the
    // printer has to live until then.
    printer = std::move(job);
    print(printer.get());
}

// ---- The find bar -------------------------------------------------------------

TFindBar::TFindBar(TWebBrowser* owner) : QWidget(owner), view(owner)
{
    setObjectName(QStringLiteral("FindBar"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);
    Field = new QLineEdit(this);
    Field->setObjectName(QStringLiteral("FindField"));
    Field->setPlaceholderText(QStringLiteral("Find in page"));
    Field->setMinimumWidth(160);
    Field->installEventFilter(this);
    Count = new QLabel(this);
    Count->setObjectName(QStringLiteral("FindCount"));
    Count->setMinimumWidth(70);
    auto* previous = new QToolButton(this);
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip(QStringLiteral("Previous match (Shift+Enter)"));
    auto* next = new QToolButton(this);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(QStringLiteral("Next match (Enter)"));
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("\u00d7"));
    close->setToolTip(QStringLiteral("Close (Escape)"));
    layout->addWidget(Field);
    layout->addWidget(Count);
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(close);
    // Searches as the reader types, once the typing pauses: a search started while
    // the one before runs makes the engine drop that one.
    typing.setSingleShot(true);
    typing.setInterval(150);
    connect(&typing, &QTimer::timeout, this, [this] { Find(false); });
    connect(Field, &QLineEdit::textEdited, this, [this] { typing.start(); });
    connect(previous, &QToolButton::clicked, this, [this] { Find(true); });
    connect(next, &QToolButton::clicked, this, [this] { Find(false); });
    connect(close, &QToolButton::clicked, this, [this] { Close(); });
    hide();
}

void TFindBar::Find(bool backward)
{
    typing.stop();
    const QString text = Field->text();
    if (text.isEmpty()) {
        ++searches;
        view->page()->findText(QString());
        Count->clear();
        return;
    }
    // A search started while the one before is still running ends that one with
    // no matches; only the answer to the latest search counts.
    const int search = ++searches;
    QPointer<TFindBar> bar = this;
    view->page()->findText(text, backward ? QWebEnginePage::FindBackward : QWebEnginePage::FindFlags(),
                           [bar, search](const QWebEngineFindTextResult& result) {
                               if (!bar || search != bar->searches)
                                   return;
                               QLabel* count = bar->Count;
                               if (result.numberOfMatches() == 0)
                                   count->setText(QStringLiteral("No matches"));
                               else
                                   count->setText(QStringLiteral("%1 of %2")
                                                      .arg(result.activeMatch())
                                                      .arg(result.numberOfMatches()));
                           });
}

void TFindBar::Close()
{
    ++searches;
    view->page()->findText(QString());   // takes the highlighting away
    Count->clear();
    hide();
    view->setFocus();
}

void TFindBar::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();   // the bar's Escape, never the window's
        Close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TFindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Find(key->modifiers().testFlag(Qt::ShiftModifier));
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
