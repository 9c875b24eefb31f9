// The program entry: the application, the main window (whose construction is the
// whole start-up), the About box, then the message loop. No command line, no
// configuration: the book inside the program file is the only input.
#include "app/MainUnit.h"
#include "platform/qt/Application.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// SIGTERM, SIGINT and SIGHUP close the main window the normal way, so the unpack
// folder is removed when the session ends or the terminal goes away. The handler
// only writes a byte; the loop does the rest.
int signalPipe[2] = {-1, -1};

void OnCloseSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

bool InstallCloseSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    // Qt reads its own options from the command line; the viewer takes none.
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("book-viewer"), nullptr};
    QApplication application(qtArgc, qtArgv);
    // The main window alone decides when the program ends (see Closed below),
    // not the last window that happens to close, such as a start-up message box.
    application.setQuitOnLastWindowClosed(false);
    application.setWindowIcon(ProgramIconResource());
    SetApplicationTitle("LANTERN PAGE-Leafbinder 2.0");

    auto mainForm = std::make_unique<TMainForm>(RunningProgramBook());
    QObject::connect(mainForm.get(), &TMainForm::Closed, &application, &QCoreApplication::quit);
    auto aboutBox = std::make_unique<TAboutBox>();

    int result = 0;
    if (!mainForm->EndRequested()) {
        // Only now: during the start-up the signals keep their default action, so a
        // viewer stuck in a start-up message box can still be ended.
        std::unique_ptr<QSocketNotifier> signalNotifier;
        if (InstallCloseSignals()) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&mainForm] {
                char bytes[16];
                while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
                }
                mainForm->close();
            });
        }
        result = application.exec();
    }
    aboutBox.reset();
    mainForm.reset();
    return result;
}
