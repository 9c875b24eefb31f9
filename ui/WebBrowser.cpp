#include "WebBrowser.h"

#include "platform/Errors.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineHistory>

TWebBrowser::TWebBrowser(QWidget* parent) : QWebEngineView(parent)
{
    connect(this, &QWebEngineView::titleChanged, this,
            [this](const QString& title) { emit OnTitleChange(TitleText(url(), title)); });
    connect(this, &QWebEngineView::printFinished, this, [this](bool) { printer.reset(); });
}

TWebBrowser::~TWebBrowser() = default;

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

void TWebBrowser::childEvent(QChildEvent* event)
{
    // The engine renders into a child widget that takes the keyboard focus.
    if (event->added() && event->child()->isWidgetType())
        event->child()->installEventFilter(this);
    QWebEngineView::childEvent(event);
}

bool TWebBrowser::eventFilter(QObject* watched, QEvent* event)
{
    // The engine keeps Escape for itself and never hands it back as a key the page
    // left alone, so the window's cancel button would never see it. A plain Escape
    // is therefore passed on to the window as unused, the way the engine passes on
    // every other key a page does not take.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers held =
            key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (key->key() == Qt::Key_Escape && held == Qt::NoModifier) {
            if (event->type() == QEvent::ShortcutOverride) {
                key->ignore();
                return true;
            }
            if (parentWidget() != nullptr) {
                QKeyEvent passed(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                                 static_cast<ushort>(key->count()));
                passed.ignore();
                QCoreApplication::sendEvent(parentWidget(), &passed);
            }
            return true;
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

void TWebBrowser::Navigate(const std::string& path)
{
    if (path.empty())
        throw Exception("There is no address to go to");
    load(QUrl::fromLocalFile(QString::fromLocal8Bit(path)));
}

void TWebBrowser::GoBack()
{
    if (!history()->canGoBack())
        throw Exception("There is no earlier page to go back to");
    back();
}

void TWebBrowser::GoForward()
{
    if (!history()->canGoForward())
        throw Exception("There is no later page to go forward to");
    forward();
}

void TWebBrowser::Refresh()
{
    if (url().isEmpty())
        throw Exception("There is no page to reload");
    reload();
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
    // The engine prints in the background and reports through printFinished; the
    // printer has to live until then.
    printer = std::move(job);
    print(printer.get());
}
