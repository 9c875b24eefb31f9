#pragma once
// The embedded browser as the main window drives it: navigate to a local file,
// back, forward, reload, print, and one notification when the page's title
// changes. Every operation that cannot do what it was asked raises Exception, so
// callers decide what to do with a failure (the toolbar discards them, start-up
// reports them).
#include <QString>
#include <QWebEngineView>

#include <memory>
#include <string>

class QPrinter;

// The one print command the viewer sends.
constexpr int OLECMDID_PRINT = 6;
constexpr int OLECMDEXECOPT_DODEFAULT = 0;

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

    // The text the title notification carries for a page at url whose engine
    // title is engineTitle.
    static QString TitleText(const QUrl& url, const QString& engineTitle);

signals:
    // The document's title; for a page without one, the page's local file path.
    void OnTitleChange(const QString& Text);

protected:
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<QPrinter> printer;   // alive until the engine has finished printing
};
