#include "GraphicsProbe.h"
#include "DisplayConnection.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// What the child writes: the display answered, then whether OpenGL works.
constexpr char DisplayReached = 'X';
constexpr char Works = 'G';
constexpr char Fails = 'S';

// Qt's fatal messages end the child at once, without an abort (and a core file).
void EndOnFatal(QtMsgType type, const QMessageLogContext&, const QString&)
{
    if (type == QtFatalMsg)
        ::_exit(3);
}

bool TryOpenGL(int& argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Never destroyed: the child ends as soon as it has answered.
    if (!QGuiApplication::instance())
        new QGuiApplication(argc, argv);
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (!context || !context->isValid())
        return false;
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface))
        return false;
    // Qt Quick's OpenGL backend needs OpenGL 2 (an indirect context offers 1.4).
    const bool usable = context->format().majorVersion() >= 2 && context->functions()->glGetString(GL_VERSION);
    context->doneCurrent();
    return usable;
}

void Answer(int fd, char what)
{
    while (::write(fd, &what, 1) < 0 && errno == EINTR) {
    }
}

std::optional<QByteArray>& SavedIntegration()
{
    static std::optional<QByteArray> saved;
    return saved;
}

bool integrationSet = false;

}  // namespace

platform::TGraphicsProbe platform::TGraphicsProbe::Begin(int argc, char** argv)
{
    TGraphicsProbe probe;
    const char* display = std::getenv("DISPLAY");
    if (!QtWillUseX11() || !display || !*display)
        return probe;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return probe;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // A driver that crashes here leaves no core file and says nothing: the
        // viewer only wants to know whether it ends.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::prctl(PR_SET_DUMPABLE, 0);
        if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        qInstallMessageHandler(EndOnFatal);
        // A display the child cannot reach says nothing of OpenGL.
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection))
            ::_exit(0);
        Answer(pipe[1], DisplayReached);
        int qtArgc = argc;
        Answer(pipe[1], TryOpenGL(qtArgc, argv) ? Works : Fails);
        ::_exit(0);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return probe;
    }
    probe.child = child;
    probe.answer = pipe[0];
    return probe;
}

platform::TGraphicsProbe::TGraphicsProbe(TGraphicsProbe&& other) noexcept
    : child(std::exchange(other.child, -1)), answer(std::exchange(other.answer, -1))
{
}

platform::TGraphicsProbe::~TGraphicsProbe()
{
    if (answer >= 0)
        ::close(answer);
    if (child > 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool platform::TGraphicsProbe::OpenGLWorks(std::chrono::milliseconds patience)
{
    if (child <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool reached = false;
    std::optional<bool> works;
    while (!works) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{answer, POLLIN, 0};
        const int n = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char what = 0;
        const ssize_t got = ::read(answer, &what, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Ended: by a crash or a fatal error once the display had answered.
            works = !reached;
            break;
        }
        if (what == DisplayReached)
            reached = true;
        else
            works = what == Works;
    }
    ::close(std::exchange(answer, -1));
    // No answer in time: a child still working, or a driver that hangs. Software
    // drawing shows the page either way; a display that never answered is Qt's
    // to report.
    if (!works) {
        ::kill(child, SIGKILL);
        works = !reached;
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    return *works;
}

void platform::DrawInSoftware()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // No GL integration in the xcb platform: its windows are raster windows, and
    // no context is made while the application object is built.
    if (!integrationSet) {
        if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            SavedIntegration() = qgetenv("QT_XCB_GL_INTEGRATION");
        integrationSet = true;
    }
    qputenv("QT_XCB_GL_INTEGRATION", "none");
}

void platform::UndoSoftwareEnvironment()
{
    if (!integrationSet)
        return;
    if (SavedIntegration())
        qputenv("QT_XCB_GL_INTEGRATION", *SavedIntegration());
    else
        qunsetenv("QT_XCB_GL_INTEGRATION");
    integrationSet = false;
}
