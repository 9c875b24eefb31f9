#pragma once
// Whether OpenGL works here, found out before the application object is made.
//
// Qt's xcb platform makes an OpenGL context while the application object is built
// (the engine shares one with every view), and Qt Quick, which the engine's view
// is drawn with, renders through OpenGL. On a machine whose GL is incomplete (no
// DRI driver, no GLX vendor library, a context that cannot be made) the first ends
// the program with "Could not initialize GLX", the second crashes it once the view
// has no rendering backend; either way the unpacked book stays behind. So a child
// forked at the program's start, before any thread, tries what Qt will try: if it
// ends or says no, the viewer draws in software (Qt's raster windows, Qt Quick's
// software renderer, the engine compositing without the GPU); where it says yes,
// the GPU path stays as it is.

#include <chrono>
#include <sys/types.h>

namespace platform {

class TGraphicsProbe
{
public:
    // Forks the child (nothing when Qt will not use X11: the answer is then yes).
    // Call while the program has a single thread.
    static TGraphicsProbe Begin(int argc, char** argv);
    TGraphicsProbe() = default;
    TGraphicsProbe(TGraphicsProbe&& other) noexcept;
    TGraphicsProbe& operator=(TGraphicsProbe&&) = delete;
    ~TGraphicsProbe();

    // The child's answer, waited for at most patience (then the child is ended and
    // the answer is no). Yes as well when the child could not reach the display:
    // Qt will then meet that itself and say so.
    bool OpenGLWorks(std::chrono::milliseconds patience);

private:
    pid_t child = -1;
    int answer = -1;   // the read end of the child's pipe
};

// Makes the application object to come, and every window, draw in software. Before
// the application object is made; UndoSoftwareEnvironment once it is, so that no
// program the viewer starts for the reader inherits the choice.
void DrawInSoftware();
void UndoSoftwareEnvironment();

}  // namespace platform
