#include "BookUrlGuard.h"

#include <QEvent>
#include <QFileInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

// Schemes that reach the network.
bool IsRemote(const QString& scheme)
{
    for (const char* remote : {"http", "https", "ws", "wss", "ftp"})
        if (scheme.compare(QLatin1String(remote), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

TBookUrlGuard::TBookUrlGuard(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

void TBookUrlGuard::Guard(QWebEnginePage* page)
{
    // The profile's guard sees what the page's own would never see: the requests
    // of contexts that belong to no page, such as a shared worker.
    page->profile()->setUrlRequestInterceptor(this);
    QWebEngineSettings* settings = page->settings();
    // A page of the book may fetch the book's other files (a search index, JSON
    // data): the engine allows fetch between local files only with this. Which
    // local files is this guard's to say.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
}

void TBookUrlGuard::SetFolder(const QString& where)
{
    folder = where.isEmpty() ? QString() : QFileInfo(where).canonicalFilePath();
}

bool TBookUrlGuard::InsideBook(const QUrl& url) const
{
    if (folder.isEmpty() || !url.isLocalFile())
        return false;
    // A file address with a host names a file elsewhere.
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return false;
    // The real path of what would be opened: a link inside the folder to a file
    // outside it, or a "td1" beside "td10", is outside.
    const QFileInfo file(url.path(QUrl::FullyDecoded));
    QString real = file.canonicalFilePath();
    if (real.isEmpty()) {
        // A file missing from a folder of the book is the book's to report as
        // missing, as the engine does for any file not there. Its folder has to
        // be the book's; a link that leads nowhere, or a ".." (which names a
        // folder), is not a missing file.
        const QString name = file.fileName();
        if (file.isSymLink() || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
            return false;
        const QString parent = QFileInfo(file.path()).canonicalFilePath();
        if (parent.isEmpty())
            return false;
        real = parent + u'/' + name;
    }
    return real == folder || (real.startsWith(folder) && real.at(folder.size()) == u'/');
}

bool TBookUrlGuard::Allows(const QUrl& url) const
{
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
        return InsideBook(url);
    // What the page makes itself (data:, blob:, about:) and the engine's own pages
    // (its PDF viewer) may load.
    return !IsRemote(url.scheme());
}

void TBookUrlGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!Allows(info.requestUrl()))
        info.block(true);
}

bool TReaderInput::ActedRecently() const
{
    return last.isValid() && last.elapsed() <= ActionWindowMs;
}

bool TReaderInput::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
        last.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
