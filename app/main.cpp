// The program entry: the application, the main window (whose construction is the
// whole start-up), the About box, then the message loop. No command line, no
// configuration: the book inside the program file is the only input.
#include "app/BookLocator.h"
#include "app/BookWindowClass.h"
#include "app/MainUnit.h"
#include "platform/CloseSignals.h"
#include "platform/Process.h"
#include "platform/Streams.h"
#include "platform/qt/Application.h"
#include "platform/qt/DisplayConnection.h"
#include "platform/qt/GraphicsProbe.h"
#include "platform/qt/WindowWatch.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/WebBrowser.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Qt ends a program it can give no display with an abort and a page of advice
// about plugins; the reader gets one line and exit status 1 instead. What Qt says
// while it connects is held back until the connection is known to work, then
// passed on as it would have been.
struct HeldMessage {
    QtMsgType Type;
    QByteArray Category;
    QString Text;
};
QtMessageHandler qtHandler = nullptr;
std::vector<HeldMessage> heldMessages;
// What the viewer's own tries to reach the X display met, when none succeeded.
std::string displayTrouble;
// The start-up begun before Qt connects to the display: what it made goes if Qt
// cannot connect after all.
TStartUpAhead* startUpAhead = nullptr;
// The program's own arguments and environment as it got them, to start it anew with.
char** programArgv = nullptr;
std::vector<std::string> startEnvironment;

// Starts the program anew, drawing in software, on the same book: a portable
// book's viewer reads it through the descriptor its launcher handed down, which
// must stay open across the start.
void StartAnewInSoftware()
{
    const std::string bookFd = std::string(InheritedBookFdVariable) + "=";
    for (const std::string& v : startEnvironment)
        if (v.compare(0, bookFd.size(), bookFd) == 0)
            ::fcntl(std::atoi(v.c_str() + bookFd.size()), F_SETFD, 0);
    platform::RestartInSoftware(programArgv, startEnvironment);
}

void ConnectingMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        // What Qt said on the way ("could not connect to display :0"), not its advice.
        QByteArray reason;
        for (const HeldMessage& m : heldMessages) {
            if (m.Type == QtDebugMsg || m.Type == QtInfoMsg)
                continue;
            reason += (reason.isEmpty() ? "; Qt: " : "; ") + m.Text.simplified().toLocal8Bit();
        }
        if (!displayTrouble.empty())
            reason += "; X11: " + QByteArray::fromStdString(displayTrouble);
        // The display answered, but its OpenGL ended Qt ("Could not initialize
        // GLX" while the shared context is made): graphics, not the display. The
        // program starts anew drawing in software; only where that too ends here
        // can nothing draw.
        const bool graphics = text.contains(QLatin1String("GLX")) || text.contains(QLatin1String("EGL")) ||
                              text.contains(QLatin1String("OpenGL"));
        if (startUpAhead)
            startUpAhead->Abandon();
        if (graphics) {
            StartAnewInSoftware();
            std::fprintf(stderr, "book-viewer: this computer's graphics cannot draw the book (%s)%s\n",
                         text.simplified().toLocal8Bit().constData(), reason.constData());
        } else {
            std::fprintf(stderr,
                         "book-viewer: no display; start the book inside a desktop session "
                         "(DISPLAY or WAYLAND_DISPLAY names none that can be reached)%s\n",
                         reason.constData());
        }
        std::_Exit(1);
    }
    heldMessages.push_back({type, QByteArray(context.category ? context.category : "default"), text});
}

void PassOnHeldMessages()
{
    qInstallMessageHandler(qtHandler);
    for (const HeldMessage& m : heldMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, m.Category.constData());
        qt_message_output(m.Type, context, m.Text);
    }
    heldMessages.clear();
}

// The book's title, read from the book header the way the start-up reads it;
// empty for an unattached viewer or a header that cannot be read (the start-up
// then reports that itself).
std::string BookTitleOf(const TBookSource& source)
{
    const BookLocation where = book::MarkerTest(source.Locator, source.Marker);
    if (!where.Attached)
        return {};
    try {
        TFileStream file(source.ProgramFile, TFileStream::fmOpenRead);
        file.SetPosition(where.BookOffset);
        return book::ReadBookHeader(file).BookTitle;
    } catch (...) {
        return {};
    }
}

} // namespace

int main(int argc, char** argv)
{
    platform::OpenStandardDescriptors();
    // A write past the file size limit fails as on a full disk (and is reported
    // that way) instead of ending the program with nothing said and files left.
    std::signal(SIGXFSZ, SIG_IGN);
    // Started with SIGCHLD ignored (exec keeps that), the engine's sandbox would
    // abort at its first child and leave the unpacked book behind.
    platform::RestoreChildSignal();
    // Chromium refuses to start as root with its sandbox on.
    if (platform::RunningAsRoot())
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    // Qt reads its own options from the command line; the viewer takes none.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("book-viewer"), nullptr};
    programArgv = argv;
    for (char** v = environ; *v; ++v)
        startEnvironment.emplace_back(*v);
    const bool software = platform::SoftwareRequested();
    qtHandler = qInstallMessageHandler(ConnectingMessage);
    TWebBrowser::QuietEngineStartUp();
    // SIGTERM, SIGINT and SIGHUP close the main window the normal way. They are
    // caught before the start-up copies the book to the spool file, so a signal
    // during the start-up cleans up as well: it ends a start-up message box (and
    // makes every later one return at once), and the window is closed as soon as
    // its construction is over.
    const int signalReadEnd = platform::InstallCloseSignals();
    // The book is copied and unpacked while Qt connects and the window is built;
    // the window's start-up takes it over. It begins before the display is
    // awaited: the X server's answer takes from one to tens of milliseconds,
    // and the unpacking need not wait for it.
    TBookSource book = RunningProgramBook();
    std::unique_ptr<TStartUpAhead> ahead = TMainForm::BeginStartUp(book);
    startUpAhead = ahead.get();
    // Qt tries the display once; a display that does not answer at once (a busy
    // desktop, an X server still starting or resetting) gets a few seconds first,
    // and the connection made then stays open until Qt has its own, so that the
    // server does not reset between the two.
    platform::TXDisplayHold display = platform::AwaitXDisplay(std::chrono::seconds(3));
    displayTrouble = display.Trouble();
    if (software)
        platform::DrawInSoftware();
    QApplication application(qtArgc, qtArgv);
    platform::UndoSoftwareEnvironment();
    // A context Qt could not make, or not make current: the window to come draws
    // in software (it would crash without a rendering backend).
    if (!software && !platform::OpenGLWorks())
        platform::SwitchToSoftware();
    display.Release();
    if (ahead)
        ahead->LetWritesBegin();
    PassOnHeldMessages();
    // One window class per book (WM_CLASS, the Wayland app id), the name of the
    // desktop entry "book-binder desktop" writes, so a menu entry and the running
    // window belong together. Qt reads both when it makes the first window.
    const QString windowClass = QString::fromLocal8Bit(BookWindowClass(BookTitleOf(book)));
    if (qEnvironmentVariableIsEmpty("RESOURCE_NAME"))
        qputenv("RESOURCE_NAME", windowClass.toLocal8Bit());
    QCoreApplication::setApplicationName(windowClass);
    QGuiApplication::setDesktopFileName(windowClass);
    // The main window alone decides when the program ends (see Closed below),
    // not the last window that happens to close, such as a start-up message box.
    application.setQuitOnLastWindowClosed(false);
    application.setWindowIcon(ui::ProgramIconResource());
    SetApplicationTitle("LANTERN PAGE-Leafbinder 2.0");

    std::unique_ptr<TMainForm> mainForm;
    bool running = false;          // the start-up is over and the loop runs
    bool closeRequested = false;   // a signal came during the start-up
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalReadEnd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalReadEnd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&] {
            platform::DrainCloseSignals(signalReadEnd);
            if (running) {
                mainForm->close();
            } else {
                closeRequested = true;
                QCoreApplication::exit();
            }
        });
    }

    mainForm = std::make_unique<TMainForm>(std::move(book), ahead.get());
    startUpAhead = nullptr;
    ahead.reset();
    QObject::connect(mainForm.get(), &TMainForm::Closed, &application, &QCoreApplication::quit);
    auto aboutBox = std::make_unique<TAboutBox>();

    // A viewer with no book has done nothing of what it is for, and says so in
    // its status too, after its message box.
    int result = mainForm->EndRequested() ? 1 : 0;
    if (!mainForm->EndRequested()) {
        if (closeRequested) {
            mainForm->close();
        } else {
            // A window that another X client destroyed is a window closed: the
            // program ends and cleans up instead of unpacking on without one.
            platform::WatchForeignDestroy(mainForm.get(), [&mainForm] { mainForm->close(); });
            running = true;
            result = application.exec();
        }
    }
    aboutBox.reset();
    mainForm.reset();
    return result;
}
