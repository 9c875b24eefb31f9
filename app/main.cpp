// The program entry: the application, the main window (whose construction is the
// whole start-up), the About box, then the message loop. No command line, no
// configuration: the book inside the program file is the only input.
#include "app/MainUnit.h"
#include "platform/CloseSignals.h"
#include "platform/qt/Application.h"
#include "platform/qt/WindowWatch.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"

#include <QApplication>
#include <QSocketNotifier>

#include <memory>
#include <unistd.h>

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
    application.setWindowIcon(ui::ProgramIconResource());
    SetApplicationTitle("LANTERN PAGE-Leafbinder 2.0");

    // SIGTERM, SIGINT and SIGHUP close the main window the normal way. They are
    // caught before the start-up copies the book to the spool file, so a signal
    // during the start-up cleans up as well: it ends a start-up message box (and
    // makes every later one return at once), and the window is closed as soon as
    // its construction is over.
    std::unique_ptr<TMainForm> mainForm;
    bool running = false;          // the start-up is over and the loop runs
    bool closeRequested = false;   // a signal came during the start-up
    std::unique_ptr<QSocketNotifier> signalNotifier;
    const int signalReadEnd = platform::InstallCloseSignals();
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

    mainForm = std::make_unique<TMainForm>(RunningProgramBook());
    QObject::connect(mainForm.get(), &TMainForm::Closed, &application, &QCoreApplication::quit);
    auto aboutBox = std::make_unique<TAboutBox>();

    int result = 0;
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
