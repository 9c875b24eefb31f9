#include "WebBrowser.h"

#include "BookUrlGuard.h"
#include "EngineSwitches.h"
#include "EscapeWatch.h"
#include "FindBar.h"
#include "ReaderActs.h"
#include "StuckPageWatch.h"
#include "platform/Errors.h"
#include "platform/qt/DesktopOpener.h"

#include <QAction>
#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QShortcut>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <algorithm>
#include <cmath>
#include <optional>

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
            if (view->ReaderAskedFor(url) && !OpenOnDesktop(url))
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
        if (view->readerActs->Report(message))
            return;
        if (!view->escapeWatch->IsReport(message))
            return;
        view->stuckWatch->RendererAnswered();
        view->escapeWatch->Answered(message);
    }

private:
    TWebBrowser* view;
};

TWebBrowser::TWebBrowser(QWidget* parent) : QWebEngineView(parent)
{
    // Watches the engine's view (a child widget, made with the page) from the start.
    readerInput = new TReaderInput(this);
    // The engine starts with the first page made, and takes its switches then.
    static bool engineStarted = false;
    std::optional<TConfinedEngineStart> confined;
    if (!engineStarted)
        confined.emplace();
    auto* bookPage = new TBookPage(this);
    engineStarted = true;
    confined.reset();
    setPage(bookPage);
    urlGuard = new TBookUrlGuard(this);
    urlGuard->Guard(bookPage);
    // A PDF inside the book opens in the engine's own viewer instead of downloading.
    bookPage->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
    bookPage->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);

    escapeWatch = new TEscapeWatch(
        bookPage, [this](Qt::KeyboardModifiers held, bool repeat) { PassEscapeOn(held, repeat); }, this);
    stuckWatch = new TStuckPageWatch(bookPage, this);
    readerActs = new TReaderActs(bookPage, this);
    connect(bookPage, &QWebEnginePage::renderProcessTerminated, this, [this] {
        escapeWatch->RendererGone();
        stuckWatch->RendererGone();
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
            if (ReaderAskedFor(url) && !OpenOnDesktop(url))
                ShowViewMessage(QStringLiteral("No program is set up to open %1").arg(url.toDisplayString()));
        } else if (urlGuard->Allows(url)) {
            load(url);
        }
    });
    connect(bookPage->profile(), &QWebEngineProfile::downloadRequested, this,
            [this](QWebEngineDownloadRequest* download) {
                if (download->page() != page())
                    return;
                // Only the reader's click on a download link saves a file; a
                // script's download is dropped without a word.
                if (ReaderAskedFor(download->url()))
                    OfferDownload(download);
                else
                    download->cancel();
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
    disconnect(page(), nullptr, escapeWatch, nullptr);
    stuckWatch->Forget();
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

bool TWebBrowser::ReaderAskedFor(const QUrl& url)
{
    // Both the page's report of the act and the reader's own press in the view:
    // neither alone is the reader's.
    return readerActs->Take(url) && readerInput->ActedRecently();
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
                escapeWatch->Pressed(*key);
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
    stuckWatch->WhenAnswering([this, url] { load(url); });
}

void TWebBrowser::GoBack()
{
    if (!history()->canGoBack())
        throw Exception("There is no earlier page to go back to");
    stuckWatch->WhenAnswering([this] { back(); });
}

void TWebBrowser::GoForward()
{
    if (!history()->canGoForward())
        throw Exception("There is no later page to go forward to");
    stuckWatch->WhenAnswering([this] { forward(); });
}

void TWebBrowser::Refresh()
{
    if (url().isEmpty())
        throw Exception("There is no page to reload");
    stuckWatch->WhenAnswering([this] { reload(); });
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
