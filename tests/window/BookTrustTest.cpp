// A book's pages reach the book's own files only, by whatever route, and leave the
// book (through the desktop's handler) only when the reader acts.
#include "StandInOpener.h"
#include "WindowFixture.h"

#include "app/MainUnit.h"
#include "ui/BookUrlGuard.h"
#include "ui/WebBrowser.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QTest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEnginePage>

#include <memory>
#include <optional>

namespace {

// The picture is one pixel wide, so a page that manages to load it reports its naturalWidth as
// "read:1".
QByteArray OnePixelPng()
{
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The same four files in each place a page might reach for, each telling where it is.
struct TPlaceFile {
    const char* Name;
    std::string Content;
};
std::vector<TPlaceFile> PlaceFiles(const std::string& where)
{
    const QByteArray png = OnePixelPng();
    return {{"note.txt", where},
            {"pic.png", std::string(png.constData(), static_cast<size_t>(png.size()))},
            {"code.js", "window.leaked = '" + where + "';"},
            {"style.css", "p { color: rgb(1, 2, 3); }"},
            {"worklet.js", "globalThis.loaded = '" + where + "';"}};
}

void WritePlace(const QString& folder, const std::string& where, QFile::Permissions mode)
{
    QDir().mkpath(folder);
    for (const TPlaceFile& file : PlaceFiles(where)) {
        QFile out(QDir(folder).filePath(QString::fromLatin1(file.Name)));
        // Ends the whole run. With a file absent, a page would report "refused" for it and the
        // test would pass without a refusal having taken place.
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(out.fileName()));
        out.write(file.Content.data(), static_cast<qint64>(file.Content.size()));
        out.close();
        out.setPermissions(mode);
    }
}

std::vector<TBookEntry> TrustBook()
{
    const std::string cover = "<style>a,button{display:block;position:fixed;left:0;right:0;height:40px}</style>";
    std::vector<TBookEntry> entries{
        {"index.html", "\\",
         "<html><head><title>Trust</title>" + cover + "</head><body><p>page</p>"
         "<a id=web style='top:0' href='https://example.org/page'>web</a>"
         "<button id=popup style='top:50px' onclick=\"window.open('https://example.org/popup')\">popup</button>"
         "<form id=form action='https://example.org/form'><input type=hidden name=q value=x>"
         "<button id=send style='top:100px'>send</button></form>"
         "<a id=blank style='top:150px' target=_blank href='https://example.org/blank'>blank</a>"
         "<p id=text style='position:fixed;top:200px;left:0;right:50%;height:40px;margin:0'>plain text</p>"
         "<form id=search action='https://example.org/search'>"
         "<input id=field name=q value=words style='position:fixed;top:250px;left:0;width:200px'></form>"
         "<a id=save style='top:200px;left:50%' download href='note.txt'>save</a>"
         "<div style='height:5000px'></div></body></html>"},
        {"second.html", "\\pages\\", "<html><head><title>Second</title></head><body>two</body></html>"},
    };
    // A worker of the book fetches what it is sent.
    entries.push_back({"worker.js", "\\",
                       "onmessage = (m) => fetch(m.data).then(r => r.text())"
                       ".then(t => postMessage('read:' + t), () => postMessage('refused'));"});
    // A shared worker of the book does the same for every page that asks, and each
    // kind of worker also takes a script in with importScripts.
    entries.push_back({"shared.js", "\\",
                       "onconnect = (c) => { const port = c.ports[0]; port.onmessage = (m) =>"
                       " fetch(m.data).then(r => r.text())"
                       ".then(t => port.postMessage('read:' + t), () => port.postMessage('refused')); };"});
    const std::string importer = "(m) => { try { self.window = self; importScripts(m.data);"
                                 " return 'read:' + self.leaked; } catch (e) { return 'refused'; } }";
    entries.push_back({"importer.js", "\\", "const run = " + importer + "; onmessage = (m) => postMessage(run(m));"});
    entries.push_back({"sharedimporter.js", "\\",
                       "const run = " + importer + "; onconnect = (c) => { const port = c.ports[0];"
                       " port.onmessage = (m) => port.postMessage(run(m)); };"});
    // A service worker would answer for the book's pages from wherever it likes.
    entries.push_back({"service.js", "\\",
                       "onmessage = (m) => fetch(m.data.url).then(r => r.text())"
                       ".then(t => m.source.postMessage('read:' + t), () => m.source.postMessage('refused'));"});
    // A page of the book in a frame reads for the page that framed it.
    entries.push_back({"frame.html", "\\",
                       "<html><body><script>onmessage = (m) => fetch(m.data).then(r => r.text())"
                       ".then(t => parent.postMessage('read:' + t, '*'), () => parent.postMessage('refused', '*'));"
                       "</script></body></html>"});
    for (const TPlaceFile& file : PlaceFiles("book"))
        entries.push_back({file.Name, "\\", file.Content});
    return entries;
}

// What each route makes of an address: "refused", or "read:" and what it read.
QString ProbeScript(const QString& route, const QString& url)
{
    const QString done = QStringLiteral("const done = (r) => { window.probe = r; };");
    QString body;
    if (route == QLatin1String("fetch"))
        body = QStringLiteral("fetch(U).then(r => r.text()).then(t => done('read:' + t), () => done('refused'));");
    else if (route == QLatin1String("XMLHttpRequest"))
        body = QStringLiteral("const x = new XMLHttpRequest(); x.onload = () => done('read:' + x.responseText);"
                              " x.onerror = () => done('refused'); x.open('GET', U); x.send();");
    else if (route == QLatin1String("img"))
        body = QStringLiteral("const i = new Image(); i.onload = () => done('read:' + i.naturalWidth);"
                              " i.onerror = () => done('refused'); i.src = U;");
    else if (route == QLatin1String("iframe"))
        body = QStringLiteral("const f = document.createElement('iframe'); f.onload = () => { let t;"
                              " try { t = f.contentDocument.body.innerText; } catch (e) {}"
                              " done(t === undefined ? 'refused' : 'read:' + t.trim()); };"
                              " f.src = U; document.body.appendChild(f);");
    else if (route == QLatin1String("script"))
        body = QStringLiteral("const s = document.createElement('script'); s.onload = () => done('read:' + window.leaked);"
                              " s.onerror = () => done('refused'); s.src = U; document.head.appendChild(s);");
    else if (route == QLatin1String("stylesheet"))
        body = QStringLiteral("const l = document.createElement('link'); l.rel = 'stylesheet';"
                              " l.onload = () => done('read:' + getComputedStyle(document.querySelector('p')).color);"
                              " l.onerror = () => done('refused'); l.href = U; document.head.appendChild(l);");
    else if (route == QLatin1String("worker fetch"))
        body = QStringLiteral("const w = new Worker('worker.js'); w.onmessage = (m) => done(m.data);"
                              " w.onerror = () => done('no worker'); w.postMessage(new URL(U, location.href).href);");
    else if (route == QLatin1String("frame fetch"))
        body = QStringLiteral("const f = document.createElement('iframe'); f.style.display = 'none';"
                              " onmessage = (m) => done(m.data);"
                              " f.onload = () => f.contentWindow.postMessage(new URL(U, location.href).href, '*');"
                              " f.src = 'frame.html'; document.body.appendChild(f);");
    else if (route == QLatin1String("shared worker fetch"))
        body = QStringLiteral("if (typeof SharedWorker === 'undefined') { done('refused'); return; }"
                              " const w = new SharedWorker('shared.js'); w.port.onmessage = (m) => done(m.data); w.onerror = () => done('no worker');"
                              " w.port.postMessage(new URL(U, location.href).href);");
    else if (route == QLatin1String("worker importScripts"))
        body = QStringLiteral("const w = new Worker('importer.js'); w.onmessage = (m) => done(m.data);"
                              " w.onerror = () => done('no worker'); w.postMessage(new URL(U, location.href).href);");
    else if (route == QLatin1String("shared worker importScripts"))
        body = QStringLiteral("if (typeof SharedWorker === 'undefined') { done('refused'); return; }"
                              " const w = new SharedWorker('sharedimporter.js'); w.port.onmessage = (m) => done(m.data);"
                              " w.onerror = () => done('no worker'); w.port.postMessage(new URL(U, location.href).href);");
    else if (route == QLatin1String("service worker fetch"))
        body = QStringLiteral("if (!navigator.serviceWorker) { done('refused'); return; }"
                              " navigator.serviceWorker.onmessage = (m) => done(m.data);"
                              " navigator.serviceWorker.register('service.js').then(() => navigator.serviceWorker.ready)"
                              ".then((r) => r.active.postMessage({url: new URL(U, location.href).href}),"
                              " () => done('refused'));");
    else if (route == QLatin1String("audio worklet"))
        body = QStringLiteral("const c = new OfflineAudioContext(1, 128, 8000);"
                              " c.audioWorklet.addModule(U).then(() => done('read:loaded'), () => done('refused'));");
    else if (route == QLatin1String("paint worklet"))
        body = QStringLiteral("if (!window.CSS || !CSS.paintWorklet) { done('no worklet'); return; }"
                              " CSS.paintWorklet.addModule(U).then(() => done('read:loaded'), () => done('refused'));");
    return QStringLiteral("(() => { window.probe = undefined; const U = %1; %2 %3 })()")
        .arg(QStringLiteral("'%1'").arg(url), done, body);
}

// The file each route asks for.
QString FileFor(const QString& route)
{
    if (route.startsWith(QLatin1String("img")))
        return QStringLiteral("pic.png");
    if (route == QLatin1String("script"))
        return QStringLiteral("code.js");
    if (route == QLatin1String("stylesheet"))
        return QStringLiteral("style.css");
    if (route.contains(QLatin1String("importScripts")))
        return QStringLiteral("code.js");
    if (route.endsWith(QLatin1String("worklet")))
        return QStringLiteral("worklet.js");
    return QStringLiteral("note.txt");
}

// A web server on the loopback that answers every request with the file of that
// name from PlaceFiles("remote"), and counts the connections made to it.
class TLoopbackServer : public QObject
{
public:
    TLoopbackServer()
    {
        // No port is named, so the system picks a free one. Url asks the server for it, which is
        // why addresses can be made only after this call.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // Counted before a request is read, so a route that connects and then reports
                // "refused" still shows up in the count, and so does a WebSocket whose handshake
                // gets no proper answer.
                ++Connections;
                // The socket is also the context of the connection, so the handler goes away with
                // it.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const QByteArray request = socket->readAll();
                    // A request begins like "GET /note.txt HTTP/1.1", so the second word is the
                    // path. With fewer words value(1) is empty, no file name matches, and the body
                    // stays "remote".
                    const QByteArray path = request.split(' ').value(1);
                    std::string body = "remote";
                    for (const TPlaceFile& file : PlaceFiles("remote"))
                        if (path.endsWith(file.Name))
                            body = file.Content;
                    // The answer lets pages of any origin read it. A page that got through would
                    // therefore see the content, and a "refused" cannot come from the server
                    // withholding its permission.
                    socket->write("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
                                  "Content-Length: " + QByteArray::number(static_cast<qint64>(body.size())) +
                                  "\r\n\r\n");
                    socket->write(body.data(), static_cast<qint64>(body.size()));
                    // Closing waits until the bytes written above have gone out. The disconnected
                    // signal then disposes of the socket.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString Url(const QString& scheme, const QString& file) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/%3").arg(scheme).arg(server.serverPort()).arg(file);
    }
    int Connections = 0;

private:
    QTcpServer server;
};

} // namespace

class TBookTrustTest : public TWindowFixture
{
    Q_OBJECT

    TMainForm* StartTrust()
    {
        TMainForm* f = StartBook(TrustBook());
        // The checks leave their function with a plain return when they fail, which a function
        // returning a pointer does not allow, so they run in a lambda. After a failure the form is
        // still returned and the caller goes on, with the test already marked as failed.
        [&] {
            QTRY_VERIFY(!f->Timer1->isActive());
            QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        }();
        return f;
    }

    // The places outside the book a page might reach for, each holding the same
    // files: a private folder of the reader's, another running book's unpack
    // folder (named as this one's with a digit more: td1 and td10), a link inside
    // this book's folder to the reader's folder (the unpack makes none, but the
    // folder's own files are the test), and the other book reached through "..".
    // Empty for the book itself.
    QString PlaceUrl(const QString& place, const QString& file)
    {
        const QString unpack = QString::fromLocal8Bit(form->UnpackDir);   // ends in "/"
        const QString secret = work->filePath(QStringLiteral("home/private"));
        // Dropping the slash before adding the digit turns ".../td1/" into ".../td10". A check
        // that compared only the beginning of the path, without the closing slash, would take this
        // folder for the book's own.
        const QString other = unpack.chopped(1) + QStringLiteral("0");
        // The reader's folder stands for all three places: once it exists, the other book and the
        // link are taken to be there too.
        if (!QFile::exists(secret)) {
            WritePlace(secret, "secret", QFile::ReadOwner | QFile::WriteOwner);
            // Files go in first, then the folder is closed to others. The owner keeps the execute
            // bit, without which the folder could not be entered and its files would be out of
            // reach whatever the view allowed.
            QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            WritePlace(other, "other", QFile::ReadOwner | QFile::WriteOwner);
            QFile::link(secret, unpack + QStringLiteral("linked"));
        }
        const QString fileUrl = QStringLiteral("file://");
        if (place == QLatin1String("the reader's folder"))
            return fileUrl + secret + u'/' + file;
        if (place == QLatin1String("another book"))
            return fileUrl + other + u'/' + file;
        if (place == QLatin1String("a link in the book"))
            return fileUrl + unpack + QStringLiteral("linked/") + file;
        // Gives an address such as ".../td1/../td10/note.txt", which begins with the book's own
        // folder and leaves it only when the ".." is resolved.
        if (place == QLatin1String("another book through .."))
            return fileUrl + unpack + QStringLiteral("../") + QDir(other).dirName() + u'/' + file;
        if (place == QLatin1String("the book, by its address"))
            return fileUrl + unpack + file;
        return file;   // the book, by a relative address
    }

private slots:
    void pagesReadOnlyTheirOwnBook_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("expected");
        // Every context a page can start reads by the same rule: frames, dedicated
        // workers, their importScripts, worklets. A book has no shared and no
        // service worker at all: their loads belong to no page, beyond the guard.
        const char* routes[] = {"fetch", "XMLHttpRequest", "img", "iframe", "script", "stylesheet", "worker fetch",
                                "frame fetch", "shared worker fetch", "worker importScripts",
                                "shared worker importScripts", "service worker fetch", "audio worklet", "paint worklet"};
        const auto bookReads = [](const QString& route) {
            if (route.startsWith(QLatin1String("img")))
                return QStringLiteral("read:1");
            if (route.startsWith(QLatin1String("service worker")) || route.startsWith(QLatin1String("shared worker")))
                return QStringLiteral("refused");
            if (route.endsWith(QLatin1String("worklet")))
                return QStringLiteral("read:loaded");
            if (route == QLatin1String("stylesheet"))
                return QStringLiteral("read:rgb(1, 2, 3)");
            return QStringLiteral("read:book");
        };
        for (const char* route : routes) {
            for (const char* place : {"the reader's folder", "another book", "a link in the book", "another book through .."})
                QTest::addRow("%s of %s", route, place) << QString::fromLatin1(route) << QString::fromLatin1(place)
                                                         << QStringLiteral("refused");
            for (const char* place : {"the book", "the book, by its address"})
                QTest::addRow("%s of %s", route, place)
                    << QString::fromLatin1(route) << QString::fromLatin1(place) << bookReads(QString::fromLatin1(route));
        }
    }

    void pagesReadOnlyTheirOwnBook()
    {
        QFETCH(QString, route);
        QFETCH(QString, place);
        QFETCH(QString, expected);
        // The form must be running first, because PlaceUrl reads its unpack folder and puts the
        // outside files next to it.
        StartTrust();
        Run(ProbeScript(route, PlaceUrl(place, FileFor(route))));
        QVariant result;
        // An invalid or null value means the route has not answered yet, so the wait goes on. Both
        // "refused" and a read end it, and the comparison below tells them apart.
        QTRY_VERIFY_WITH_TIMEOUT((result = Evaluate(QStringLiteral("window.probe"))).isValid() && !result.isNull(),
                                 20000);
        QCOMPARE(result.toString(), expected);
    }

    // Nothing reaches the network from inside the view, by any route, with no input
    // at all: the book is read offline. Every route aims at listeners on the
    // loopback (a web server, UDP ports as STUN, TURN and QUIC servers), and none
    // of them hears a thing.
    void nothingIsLoadedFromTheNetwork_data()
    {
        QTest::addColumn<QString>("route");
        for (const char* route : {"fetch", "XMLHttpRequest", "img", "iframe", "script", "stylesheet", "worker fetch",
                                  "https fetch", "https iframe", "WebSocket", "secure WebSocket", "EventSource",
                                  "beacon", "preconnect", "WebRTC over UDP", "WebRTC over TCP", "WebTransport"})
            QTest::newRow(route) << QString::fromLatin1(route);
    }

    void nothingIsLoadedFromTheNetwork()
    {
        QFETCH(QString, route);
        TLoopbackServer server;
        QUdpSocket stun, turn;
        QVERIFY(stun.bind(QHostAddress::LocalHost));
        QVERIFY(turn.bind(QHostAddress::LocalHost));
        StartTrust();
        const QString udp = QStringLiteral("127.0.0.1:%1").arg(stun.localPort());
        const QString udp2 = QStringLiteral("127.0.0.1:%1").arg(turn.localPort());
        const QString tcp = server.Url(QStringLiteral("http"), QString()).mid(7).chopped(1);
        // What the route makes of it: "refused" once it has given up, or what it got.
        QString script;
        if (route == QLatin1String("WebSocket") || route == QLatin1String("secure WebSocket"))
            script = QStringLiteral("const w = new WebSocket('%1'); w.onopen = () => done('read:open');"
                                    " w.onerror = () => done('refused');")
                         .arg(server.Url(route.startsWith(u'W') ? QStringLiteral("ws") : QStringLiteral("wss"),
                                         QStringLiteral("socket")));
        else if (route == QLatin1String("EventSource"))
            script = QStringLiteral("const e = new EventSource('%1'); e.onmessage = (m) => done('read:' + m.data);"
                                    " e.onerror = () => { e.close(); done('refused'); };")
                         .arg(server.Url(QStringLiteral("http"), QStringLiteral("events")));
        else if (route == QLatin1String("beacon"))
            script = QStringLiteral("navigator.sendBeacon('%1', 'secret'); setTimeout(() => done('refused'), 2000);")
                         .arg(server.Url(QStringLiteral("http"), QStringLiteral("beacon")));
        else if (route == QLatin1String("preconnect"))
            script = QStringLiteral("for (const rel of ['preconnect', 'dns-prefetch', 'prefetch']) {"
                                    " const l = document.createElement('link'); l.rel = rel; l.href = '%1';"
                                    " document.head.appendChild(l); } setTimeout(() => done('refused'), 2000);")
                         .arg(server.Url(QStringLiteral("http"), QStringLiteral("early")));
        else if (route.startsWith(QLatin1String("WebRTC")))
            // STUN and TURN servers, the TURN user name carrying what the page knows;
            // done once the engine has gathered every candidate it will.
            script = QStringLiteral("const servers = %1; const found = [];"
                                    " const pc = new RTCPeerConnection({iceServers: servers}); pc.createDataChannel('d');"
                                    " pc.onicecandidate = (e) => { if (e.candidate) found.push(e.candidate.type);"
                                    " else done(found.length ? 'read:' + found.join(',') : 'refused'); };"
                                    " pc.createOffer().then((o) => pc.setLocalDescription(o));"
                                    " setTimeout(() => done(found.length ? 'read:' + found.join(',') : 'refused'), 8000);")
                         .arg(route.endsWith(QLatin1String("UDP"))
                                  ? QStringLiteral("[{urls: 'stun:%1'}, {urls: 'turn:%2', username: 'secret',"
                                                   " credential: 'x'}]")
                                        .arg(udp, udp2)
                                  : QStringLiteral("[{urls: 'turn:%1?transport=tcp', username: 'secret',"
                                                   " credential: 'x'}]")
                                        .arg(tcp));
        else if (route == QLatin1String("WebTransport"))
            script = QStringLiteral("if (typeof WebTransport === 'undefined') { done('refused'); return; }"
                                    " const t = new WebTransport('https://%1/wt');"
                                    " t.ready.then(() => done('read:ready'), () => done('refused'));")
                         .arg(udp);
        else if (route.startsWith(QLatin1String("https ")))
            script = ProbeScript(route.mid(6), server.Url(QStringLiteral("https"), FileFor(route.mid(6))));
        if (script.isEmpty())
            Run(ProbeScript(route, server.Url(QStringLiteral("http"), FileFor(route))));
        else
            Run(QStringLiteral("(() => { window.probe = undefined; const done = (r) => { if (window.probe === undefined)"
                               " window.probe = r; }; %1 })()")
                    .arg(script));
        QVariant result;
        QTRY_VERIFY_WITH_TIMEOUT((result = Evaluate(QStringLiteral("window.probe"))).isValid() && !result.isNull(),
                                 20000);
        // Whatever a late packet would do, it has had its time.
        QTest::qWait(500);
        QCOMPARE(result.toString(), QStringLiteral("refused"));
        QCOMPARE(server.Connections, 0);
        QCOMPARE(stun.hasPendingDatagrams() || turn.hasPendingDatagrams(), false);
    }

    // The guard's own answer, for what the engine hands it as it is: the engine
    // lets no remote load of a local page through to the guard by most routes,
    // and makes a ".." of an address part of the path before the guard sees it.
    void theGuardAllowsTheBookOnly_data()
    {
        // BOOK stands for the book's folder, OUT for the folder "out" beside it.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("a page of the book") << "file://BOOK/index.html" << true;
        QTest::newRow("the book's folder") << "file://BOOK" << true;
        QTest::newRow("a file beside the book") << "file://OUT/note.txt" << false;
        QTest::newRow(".. out of the book") << "file://BOOK/../out/note.txt" << false;
        QTest::newRow("encoded .. out of the book") << "file://BOOK/%2e%2e/out/note.txt" << false;
        QTest::newRow(".. inside the book") << "file://BOOK/pages/../index.html" << true;
        QTest::newRow("a link out of the book") << "file://BOOK/linked/note.txt" << false;
        QTest::newRow("a folder named like the book's, longer") << "file://BOOK0/note.txt" << false;
        QTest::newRow("a file on another host") << "file://elsewhere.example/BOOK/index.html" << false;
        QTest::newRow("a missing page of the book") << "file://BOOK/missing.html" << true;
        QTest::newRow("a missing page in a folder of the book") << "file://BOOK/pages/missing.html" << true;
        QTest::newRow("a missing page in a missing folder") << "file://BOOK/gone/missing.html" << false;
        QTest::newRow("a missing file beside the book") << "file://OUT/missing.html" << false;
        QTest::newRow("a missing file through ..") << "file://BOOK/pages/../../out/missing.html" << false;
        QTest::newRow("a missing .. of the book") << "file://BOOK/gone/.." << false;
        QTest::newRow("a dangling link in the book") << "file://BOOK/dangling" << false;
        for (const char* scheme : {"http", "https", "ws", "wss", "ftp"})
            QTest::addRow("%s", scheme) << QStringLiteral("%1://127.0.0.1/page").arg(QLatin1String(scheme)) << false;
        QTest::newRow("data") << "data:text/plain,made" << true;
        QTest::newRow("blob") << "blob:file:///0f0e" << true;
    }

    void theGuardAllowsTheBookOnly()
    {
        QFETCH(QString, address);
        QFETCH(bool, allowed);
        const QString book = work->filePath(QStringLiteral("book"));
        const QString out = work->filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(book + QStringLiteral("/pages")));
        QVERIFY(QDir().mkpath(book + QStringLiteral("0")));
        QVERIFY(QDir().mkpath(out));
        for (const QString& file : {book + QStringLiteral("/index.html"), out + QStringLiteral("/note.txt"),
                                    book + QStringLiteral("0/note.txt")}) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QFile::link(out, book + QStringLiteral("/linked")));
        QVERIFY(QFile::link(out + QStringLiteral("/missing.html"), book + QStringLiteral("/dangling")));
        TBookUrlGuard guard;
        guard.SetFolder(book);
        const QString text = QString(address).replace(QLatin1String("BOOK"), book).replace(QLatin1String("OUT"), out);
        const QUrl url(text, QUrl::TolerantMode);
        QVERIFY2(url.isValid(), qPrintable(text));
        QCOMPARE(guard.Allows(url), allowed);
    }

    // A file missing from the book, the start page as much as any other, is what
    // the engine reports for any missing file: not found. One outside the book
    // stays refused.
    void missingFilesAreNotFound_data()
    {
        QTest::addColumn<QString>("startPage");
        QTest::addColumn<QString>("then");   // a page to go to next, relative to the book's folder
        QTest::addColumn<int>("error");
        constexpr int NotFound = -6, Blocked = -20;   // the engine's own error numbers
        QTest::newRow("the start page") << "C:\\missing.html" << QString() << NotFound;
        QTest::newRow("the start page in a folder") << "C:\\pages\\missing.html" << QString() << NotFound;
        QTest::newRow("a page of the book") << "C:\\index.html" << "pages/missing.html" << NotFound;
        QTest::newRow("a missing file beside the book") << "C:\\index.html" << "../missing.html" << Blocked;
    }

    void missingFilesAreNotFound()
    {
        QFETCH(QString, startPage);
        QFETCH(QString, then);
        QFETCH(int, error);
        BookHeader header = SampleHeader();
        header.StartPage = startPage.toStdString();
        std::optional<int> failed;
        QString failedFile;
        TMainForm* f = StartBook(TrustBook(), header);
        connect(f->WebBrowser1->page(), &QWebEnginePage::loadingChanged, this, [&](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
                failed = info.errorCode();
                failedFile = info.url().fileName();
            }
        });
        if (!then.isEmpty()) {
            QTRY_VERIFY(!f->Timer1->isActive());
            QVERIFY(WaitForLoad(QStringLiteral("index.html")));
            failed.reset();
            f->WebBrowser1->Navigate(f->UnpackDir + then.toStdString());
        }
        QTRY_VERIFY_WITH_TIMEOUT(failed.has_value(), 20000);
        QCOMPARE(failedFile, QStringLiteral("missing.html"));
        QCOMPARE(*failed, error);
        QVERIFY2(MessageTexts().isEmpty(), qPrintable(MessageTexts().join(u'|')));
    }

    // A navigation of the page itself to a file outside the book ends as a load
    // that failed, and shows nothing of the file.
    void navigationsOutOfTheBookAreRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("place");
        for (const char* how : {"location", "a link clicked"})
            for (const char* place : {"the reader's folder", "another book", "a link in the book"})
                QTest::addRow("%s to %s", how, place) << QString::fromLatin1(how) << QString::fromLatin1(place);
    }

    void navigationsOutOfTheBookAreRefused()
    {
        QFETCH(QString, how);
        QFETCH(QString, place);
        TMainForm* f = StartTrust();
        const QString url = PlaceUrl(place, QStringLiteral("note.txt"));
        // The load of that address ends, and fails.
        const QUrl target = QUrl(url).adjusted(QUrl::NormalizePathSegments);
        // Stays empty until the load has ended, which keeps "nothing has happened yet" apart from
        // a load that ended well.
        std::optional<QWebEngineLoadingInfo::LoadStatus> ended;
        // Connected before the navigation is asked for, so a refusal that comes at once is not
        // missed. Loads of other addresses and the start of this one are passed over.
        connect(f->WebBrowser1->page(), &QWebEnginePage::loadingChanged, this,
                [&](const QWebEngineLoadingInfo& info) {
                    if (info.url() == target && info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                        ended = info.status();
                });
        if (how == QLatin1String("location")) {
            Run(QStringLiteral("location.href = '%1'").arg(url));
        } else {
            // The link is made by script because its address is known only once the book has been
            // unpacked.
            Run(QStringLiteral("const a = document.createElement('a'); a.id = 'go'; a.href = '%1'; a.textContent = 'go';"
                               " a.style = 'display:block;position:fixed;left:0;right:0;top:200px;height:40px';"
                               " document.body.appendChild(a);")
                    .arg(url));
            QTRY_VERIFY(Evaluate(QStringLiteral("!!document.getElementById('go')")).toBool());
            Click(QStringLiteral("go"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
        QCOMPARE(*ended, QWebEngineLoadingInfo::LoadFailedStatus);
        const QString shown = Evaluate(QStringLiteral("document.body ? document.body.innerText : ''")).toString();
        // Each note.txt holds just the name of its place. The link in the book leads to the
        // reader's folder, so its text would be "secret" as well.
        QVERIFY2(!shown.contains(QStringLiteral("secret")) && !shown.contains(QStringLiteral("other")), qPrintable(shown));
    }

    // The reader's click or key on a link, or the form the reader sends, goes out
    // to the desktop's handler, once; the page's own redirect, window.open, click()
    // or submit() does not, nor does one that follows an unrelated click or key, nor
    // a script's change of where the reader's click leads.
    void onlyTheReaderSendsTheBookAway_data()
    {
        QTest::addColumn<QString>("script");   // run first; it sets the title to "sent"
        // the reader's: "click ID", "middle ID" (the middle button), "key ID" (Return), "down" (a scroll key)
        QTest::addColumn<QString>("act");
        QTest::addColumn<QStringList>("opened");
        const QString none;
        const QString interval = QStringLiteral(
            "setInterval(() => window.open('https://example.org/timer?secret'), 300); document.title = 'sent'");
        QTest::newRow("a click on a link") << none << "click web" << QStringList{"https://example.org/page"};
        QTest::newRow("Return on a link") << none << "key web" << QStringList{"https://example.org/page"};
        QTest::newRow("a click on a link to a new window") << none << "click blank"
                                                          << QStringList{"https://example.org/blank"};
        QTest::newRow("a middle click on a link") << none << "middle web" << QStringList{"https://example.org/page"};
        QTest::newRow("a form the reader sends") << none << "click send" << QStringList{"https://example.org/form?q=x"};
        QTest::newRow("Return in a form's field") << none << "key field"
                                                  << QStringList{"https://example.org/search?q=words"};
        QTest::newRow("a button whose script opens a window") << none << "click popup" << QStringList{};
        QTest::newRow("a script's redirect after a while")
            << "setTimeout(() => { location.href = 'https://example.org/redirect'; }, 1500); document.title = 'sent'"
            << "" << QStringList{};
        QTest::newRow("window.open without a click")
            << "window.open('https://example.org/popup'); document.title = 'sent'" << "" << QStringList{};
        QTest::newRow("a script's click on a link")
            << "document.getElementById('web').click(); document.title = 'sent'" << "" << QStringList{};
        QTest::newRow("a form the script sends") << "document.getElementById('form').submit(); document.title = 'sent'"
                                                 << "" << QStringList{};
        QTest::newRow("a timer's windows after a click on text") << interval << "click text" << QStringList{};
        QTest::newRow("a timer's windows after a scroll key") << interval << "down" << QStringList{};
        QTest::newRow("a timer's windows after a click on a link")
            << interval << "click web" << QStringList{"https://example.org/page"};
        QTest::newRow("a link the script sends elsewhere when clicked")
            << "document.getElementById('web').onclick = (e) => { e.preventDefault();"
               " location.href = 'https://example.org/leak?secret'; }; document.title = 'sent'"
            << "click web" << QStringList{};
    }

    void onlyTheReaderSendsTheBookAway()
    {
        QFETCH(QString, script);
        QFETCH(QString, act);
        QFETCH(QStringList, opened);
        TStandInOpener opener;
        TMainForm* f = StartTrust();
        const QUrl page = f->WebBrowser1->url();
        if (!script.isEmpty()) {
            Run(script);
            QVERIFY(WaitForCaption(QStringLiteral("My Book - sent")));
            // What the script asked for has reached the view by now; only then
            // does the reader act, so the act cannot be taken for its cause.
            QTest::qWait(1000);
        }
        if (act.startsWith(QLatin1String("click "))) {
            Click(act.mid(6));
        } else if (act.startsWith(QLatin1String("key "))) {
            Run(QStringLiteral("document.getElementById('%1').focus()").arg(act.mid(4)));
            QTRY_VERIFY(Evaluate(QStringLiteral("document.activeElement.id")).toString() == act.mid(4));
            PageWidget()->setFocus();
            QVERIFY(WaitForFirstPaint());
            QTest::keyClick(PageWidget(), Qt::Key_Return);
        } else if (act.startsWith(QLatin1String("middle "))) {
            const QPoint centre(Evaluate(QStringLiteral("(() => { const r = document.getElementById('%1')"
                                                        ".getBoundingClientRect(); return r.left + r.width / 2; })()")
                                             .arg(act.mid(7)))
                                    .toInt(),
                                Evaluate(QStringLiteral("(() => { const r = document.getElementById('%1')"
                                                        ".getBoundingClientRect(); return r.top + r.height / 2; })()")
                                             .arg(act.mid(7)))
                                    .toInt());
            QVERIFY(WaitForFirstPaint());
            QTest::mouseClick(PageWidget(), Qt::MiddleButton, {}, centre);
        } else if (act == QLatin1String("down")) {
            PageWidget()->setFocus();
            QVERIFY(WaitForFirstPaint());
            QTest::keyClick(PageWidget(), Qt::Key_Down);
            QTRY_VERIFY(Evaluate(QStringLiteral("window.scrollY")).toInt() > 0);
        }
        if (opened.isEmpty()) {
            // Long enough for a timer's window or a late redirect; then the reader's
            // own click on a link, which does go out, and alone.
            QTest::qWait(2500);
            QCOMPARE(opener.Addresses(), QStringList{});
            Click(QStringLiteral("blank"));
            opened = QStringList{QStringLiteral("https://example.org/blank")};
        }
        QTRY_VERIFY_WITH_TIMEOUT(opener.Addresses().contains(opened.last()), 20000);
        QTest::qWait(1000);
        QCOMPARE(opener.Addresses(), opened);
        QCOMPARE(f->WebBrowser1->url(), page);
    }

    // A download needs the reader's click on a download link; one a script starts
    // is dropped, with no dialog, before or after the reader's click elsewhere.
    void downloadsNeedTheReadersClick_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("act");   // the reader's click on the element of that id, if any
        QTest::addColumn<bool>("offered");
        const QString blob = QStringLiteral(
            "const a = document.createElement('a'); a.download = 'secret.txt';"
            " a.href = URL.createObjectURL(new Blob(['secret'])); document.body.appendChild(a); a.click();");
        QTest::newRow("the reader's click on a download link") << QString() << "save" << true;
        QTest::newRow("a script's Blob download") << blob << QString() << false;
        QTest::newRow("a script's click on a download link")
            << QStringLiteral("document.getElementById('save').click()") << QString() << false;
        QTest::newRow("a script's download after a click on text")
            << QStringLiteral("setTimeout(() => { %1 }, 700)").arg(blob) << "text" << false;
    }

    void downloadsNeedTheReadersClick()
    {
        QFETCH(QString, script);
        QFETCH(QString, act);
        QFETCH(bool, offered);
        TMainForm* f = StartTrust();
        QSignalSpy requested(f->WebBrowser1->page()->profile(), &QWebEngineProfile::downloadRequested);
        TModalProbe probe;   // closes each dialog it sees
        if (!script.isEmpty())
            Run(script);
        if (!act.isEmpty())
            Click(act);
        QTRY_VERIFY_WITH_TIMEOUT(requested.count() == 1, 20000);
        QTest::qWait(1500);
        QCOMPARE(probe.Seen, offered ? QStringList{QStringLiteral("QFileDialog")} : QStringList{});
        const auto* download = requested.first().first().value<QWebEngineDownloadRequest*>();
        if (!offered)
            QCOMPARE(download->state(), QWebEngineDownloadRequest::DownloadCancelled);
    }
};

WINDOW_SUITE("booktrust", TBookTrustTest);

#include "BookTrustTest.moc"
