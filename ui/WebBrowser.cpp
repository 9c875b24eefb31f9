#include "WebBrowser.h"

#include "platform/Errors.h"

#include <QDir>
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
