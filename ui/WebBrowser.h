#pragma once
// The embedded browser as the main window drives it: navigate to a local file,
// back, forward, reload, print, and one notification when the page's title
// changes. Every operation that cannot do what it was asked raises Exception, so
// callers decide what to do with a failure (the toolbar discards them, start-up
// reports them).
//
// The page view also behaves as readers expect of an embedded browser, without
// anything in the window's menu: its own keys (Alt+Left/Right and the mouse's
// back and forward buttons, F5 and Ctrl+R, Ctrl+F for a find bar, Ctrl+P, zoom,
// Ctrl+A and Ctrl+C), links that leave the book going to the desktop's handler,
// new windows opened in the view itself, downloads offered for saving, printing to
// a PDF file with the engine's own PDF, and the page's script boxes captioned with
// the book's title. Escape goes to the page first: only an Escape that the page
// leaves alone (no handler of its own prevented it, no text field has the focus)
// is passed on to the window, as a key no control took.
#include "FindBar.h"

#include <QPointer>
#include <QString>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QPrinter;
class QShortcut;
class QWebEngineDownloadRequest;

// The one print command the viewer sends.
constexpr int OLECMDID_PRINT = 6;
constexpr int OLECMDEXECOPT_DODEFAULT = 0;

class TBookUrlGuard;
class TEscapeWatch;
class TReaderActs;
class TReaderInput;
class TStuckPageWatch;

class TWebBrowser : public QWebEngineView
{
    Q_OBJECT

public:
    explicit TWebBrowser(QWidget* parent = nullptr);
    ~TWebBrowser() override;

    // A local file path in the locale's 8-bit encoding.
    void Navigate(const std::string& path);
    void GoBack();
    void GoForward();
    void Refresh();
    // OLECMDID_PRINT: the print dialog, then the page is printed to what was chosen.
    void ExecWB(int cmdID, int cmdexecopt);
    // Prints the page shown to a printer set up already: a printer that writes a
    // PDF file gets the engine's own PDF (real text), any other the printed pages.
    void PrintTo(std::unique_ptr<QPrinter> job);

    // The text the title notification carries for a page at url whose engine
    // title is engineTitle.
    static QString TitleText(const QUrl& url, const QString& engineTitle);

    // The caption of the page's script boxes (alert, confirm, prompt) and of the
    // view's own messages: the book's title, asked for each time.
    void SetDialogCaption(std::function<QString()> caption);
    QString DialogCaption() const;

    // Ctrl+P does what the window's print command does, and only while that
    // command is shown: a book whose author hid it does not print from the keys.
    void BindPrintKey(QAction* item);

    // The find bar (Ctrl+F); null until first opened.
    TFindBar* FindBar() const { return findBar; }
    void OpenFindBar();

    // Whether a link to url leaves the book (goes to the desktop's handler).
    static bool LeavesTheBook(const QUrl& url);

    // The book's unpack folder: the only local files the pages may load
    // (ui/BookUrlGuard.h). Until it is set, none.
    void ConfineTo(const std::string& folder);

    // The browser engine's start-up report (its configuration and GPU errors on
    // standard error) stays silent unless QT_LOGGING_RULES asks for logging. To be
    // called before the application object is made.
    static void QuietEngineStartUp();

signals:
    // The document's title; for a page without one, the page's local file path.
    void OnTitleChange(const QString& Text);
    // A PDF file printed by PrintTo was written (or could not be).
    void PdfPrinted(const QString& filePath, bool success);

protected:
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class TBookPage;
    // Whether the reader's own act on a link or form asked for url (once).
    bool ReaderAskedFor(const QUrl& url);
    void PassEscapeOn(Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false);
    void OfferDownload(QWebEngineDownloadRequest* download);
    void ShowViewMessage(const QString& text);
    void Zoom(int steps);

    std::unique_ptr<QPrinter> printer;   // alive until the engine has finished printing
    std::function<QString()> dialogCaption;
    TFindBar* findBar = nullptr;
    QShortcut* printKey = nullptr;
    QPointer<QAction> printItem;   // the command Ctrl+P stands for, once bound
    TBookUrlGuard* urlGuard = nullptr;
    TReaderInput* readerInput = nullptr;
    TEscapeWatch* escapeWatch = nullptr;
    TStuckPageWatch* stuckWatch = nullptr;
    TReaderActs* readerActs = nullptr;
};

