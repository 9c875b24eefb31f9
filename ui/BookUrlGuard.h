#pragma once
// What a book's pages may reach. Their local files are the book's own, the files
// of its unpack folder: every other file address (another book's folder, the
// reader's own files) fails as a network error would, whatever asks for it (an
// image, a script, a style sheet, a frame, fetch, XMLHttpRequest, a worker, a
// navigation). Nothing is loaded from the network into the view either: a book
// is read offline, so its pages tell no server what is read and when, and run no
// code that was not bound into the book. Addresses outside the book go to the
// desktop's handler instead, and only when the reader asked for it (TReaderInput).
#include <QElapsedTimer>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>

class QWebEnginePage;

class TBookUrlGuard : public QWebEngineUrlRequestInterceptor
{
public:
    explicit TBookUrlGuard(QObject* parent = nullptr);

    // Makes this the page's guard, with the engine's settings that let the
    // book's pages fetch each other (and only files) at all.
    void Guard(QWebEnginePage* page);

    // The book's folder; without one (before the book is unpacked) no local file
    // may be loaded.
    void SetFolder(const QString& folder);

    // Whether url is a file of the book: what its path names, with every link
    // and ".." resolved, lies inside the folder; or a file missing from one of
    // the book's folders (the engine reports it as not found).
    bool InsideBook(const QUrl& url) const;
    // Whether a page of the view may load url.
    bool Allows(const QUrl& url) const;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    QString folder;   // its real path, without a closing "/"; empty: none
};

// The reader's own hand on the page: a mouse button or a key pressed or let go in
// the engine's view. A page's navigation out of the book counts as the reader's
// only within a short time of that, and only to the target of the reader's act
// (ui/ReaderActs.h), so a script's own redirect or window.open is not taken for a
// click.
class TReaderInput : public QObject
{
public:
    using QObject::QObject;

    // How long after the reader's last press or release a navigation counts as
    // caused by it.
    static constexpr int ActionWindowMs = 2000;

    bool ActedRecently() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QElapsedTimer last;   // invalid until the reader first acts
};
