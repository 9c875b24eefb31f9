#pragma once
// What every window suite shares: a private TMPDIR per test, the message-box hook,
// starting the main window on a book file and waiting for what the engine does.
// Each suite is a class of its own (one CTest entry each, run side by side); the
// program runs the one named on its command line.
#include "BookFixture.h"

#include "app/MainUnit.h"
#include "platform/qt/Application.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

inline const char* const AppTitle = "LANTERN PAGE-Leafbinder 2.0";

// The names in a folder, sorted, hidden ones included.
QStringList Entries(const std::string& folder);
// x of a toolbar button in the toolbar strip.
int ToolbarX(TMainForm* form, QWidget* button);
// Sets the page shown running an endless script loop; true once the page has
// stopped answering.
bool StickThePage(TMainForm* form);
// Holds the page's renderer still for ms milliseconds (SIGSTOP, then SIGCONT), as a
// machine too busy to give it a core does; false when it has no renderer to hold.
bool HoldThePage(TMainForm* form, int ms);

class TWindowFixture : public QObject
{
    Q_OBJECT

protected:
    QString testRoot;   // where each test's folder is made; TMPDIR itself moves per test
    std::unique_ptr<QTemporaryDir> work;
    std::string tempPath;   // the private temporary folder the viewer uses
    std::vector<TMessageBoxRequest> messages;
    std::function<void()> whileAMessageShows;   // runs as each message box comes up
    std::unique_ptr<TMainForm> form;
    // Start begins the book's start-up ahead of the window, as the program does;
    // false: the window's show handler takes every step itself.
    bool startAhead = true;
    QStringList loadsEnded;   // file names of the loads that ended, in order
    int loadsStarted = 0;
    // Loads started when the start-up timer fired with none under way; else -1.
    int startsBeforeTimer = -1;

    std::string BookPath() const;
    TMainForm* Start(const TBookSource& source);
    TMainForm* StartSample(const BookHeader& header = SampleHeader());
    TMainForm* StartBook(const std::vector<TBookEntry>& entries, const BookHeader& header = SampleHeader());
    bool WaitForCaption(const QString& caption, int ms = 20000);
    // The last load to end was file's, and nothing is loading (nor about to: the
    // start-up timer's load, once it has fired, has begun), and the page shown is
    // whole.
    bool WaitForLoad(const QString& file, int ms = 20000);
    QStringList MessageTexts() const;
    // The engine's widget of the form's page, where the reader's keys and clicks go.
    QWidget* PageWidget() const;
    void Run(const QString& script);
    // What a script gives, waited for.
    QVariant Evaluate(const QString& script);
    // A reader's click on the element with that id (the engine lets only a click
    // of the reader's own open a program for an address such as mailto:).
    void Click(const QString& id);
    // Until the page has painted once the engine drops the reader's input (about
    // one first key in twenty, on a busy machine); whatever a test presses or
    // clicks in the page waits for that paint first.
    bool WaitForFirstPaint(int ms = 30000);

private slots:
    // Not test functions: QTest runs these around the suite's own.
    void initTestCase();
    void init();
    void cleanup();
};

// Watches for a modal window from inside its modal loop (a modal dialog blocks the
// test until it closes). onModal is called once for each modal window seen; any
// modal window still up after it is closed, so a dialog the test did not expect,
// or one its handler left open, fails the test instead of hanging it.
class TModalProbe : public QObject
{
public:
    explicit TModalProbe(std::function<void(QWidget*)> onModal = {});
    QStringList Seen;   // class names of the modal windows seen, in order

private:
    void Poll();
    std::function<void(QWidget*)> onModal;
    QTimer timer;
    QWidget* current = nullptr;
};

// The suites register themselves by name; main runs the one asked for.
using TSuiteRunner = std::function<int(int argc, char** argv)>;
bool RegisterWindowSuite(const char* name, TSuiteRunner run);

#define WINDOW_SUITE(Name, Class)                                                                        \
    static const bool Class##Registered = RegisterWindowSuite(Name, [](int argc, char** argv) {          \
        Class suite;                                                                                     \
        return QTest::qExec(&suite, argc, argv);                                                         \
    })
