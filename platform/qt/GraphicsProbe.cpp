/*
 * Chooses between OpenGL and software drawing through environment variables, Qt's graphics API
 * setting and a trial of the shared context. Three file-level variables carry state between the
 * calls. SoftwareRequested has to run before RestartInSoftware, which relies on the flag it
 * records.
 */
#include "GraphicsProbe.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace {

constexpr const char* RequestVariable = "BOOK_VIEWER_DRAW_IN_SOFTWARE";

// Stays empty when the variable was not set at all, so undoing removes it instead of leaving it
// set to an empty value.
std::optional<QByteArray> savedIntegration;
bool integrationSet = false;
bool requested = false;

}  // namespace

bool platform::SoftwareRequested()
{
    requested = qEnvironmentVariableIsSet(RequestVariable);
    qunsetenv(RequestVariable);
    return requested;
}

void platform::DrawInSoftware()
{
    SwitchToSoftware();
    // No GL integration in the xcb platform: no context is made while the
    // application object is built, and its windows are raster windows.
    if (!integrationSet) {
        // Only the first call saves; a second would take our own "none" for the user's value.
        if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            savedIntegration = qgetenv("QT_XCB_GL_INTEGRATION");
        integrationSet = true;
    }
    qputenv("QT_XCB_GL_INTEGRATION", "none");
}

void platform::UndoSoftwareEnvironment()
{
    if (!integrationSet)
        return;
    if (savedIntegration)
        qputenv("QT_XCB_GL_INTEGRATION", *savedIntegration);
    else
        qunsetenv("QT_XCB_GL_INTEGRATION");
    integrationSet = false;
}

bool platform::OpenGLWorks()
{
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (!context || !context->isValid() || context->format().majorVersion() < 2)
        return false;
    // A context needs a surface to become current, and no window exists yet.
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface))
        return false;
    // Must be asked while the context is current; a null version string counts as unusable.
    const bool usable = context->functions()->glGetString(GL_VERSION) != nullptr;
    context->doneCurrent();
    return usable;
}

void platform::SwitchToSoftware()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

bool platform::RestartInSoftware(char** argv, const std::vector<std::string>& environment)
{
    // Prevents an endless chain of restarts when software drawing fails too.
    if (requested)
        return false;
    const std::string request = std::string(RequestVariable) + "=1";
    std::vector<char*> variables;
    for (const std::string& v : environment)
        variables.push_back(const_cast<char*>(v.c_str()));
    // The list holds bare pointers, so request and environment must outlive the execve call, which
    // returns only on failure.
    variables.push_back(const_cast<char*>(request.c_str()));
    variables.push_back(nullptr);
    ::execve("/proc/self/exe", argv, variables.data());
    return false;
}
