#pragma once
// Whether OpenGL works here, and drawing in software where it does not.
//
// Qt's xcb platform makes an OpenGL context while the application object is built
// (the engine shares one with every view), and Qt Quick, which the engine's view
// is drawn with, renders through OpenGL. On a machine whose GL is incomplete the
// first can end the program ("Could not initialize GLX": no GLX vendor library),
// the second crashes it once the view has no rendering backend (no DRI driver, a
// context that cannot be made current); either way the unpacked book stays
// behind. Software drawing instead is Qt's raster windows, Qt Quick's software
// renderer and the engine compositing without the GPU.
//
// The check costs nothing where OpenGL works: the context Qt made anyway is tried
// once it is there (OpenGLWorks). Where Qt's making of it ends the program, the
// program starts itself anew drawing in software (RestartInSoftware), the
// request carried in its environment and taken out of it at once
// (SoftwareRequested), so nothing it starts inherits it.
#include <string>
#include <vector>

namespace platform {

// The previous start of this program asked for software drawing (and the
// request is forgotten, for the programs this one starts).
bool SoftwareRequested();

// Before the application object is made: it, and every window, draw in software.
// UndoSoftwareEnvironment once it is made, so that no program the viewer starts
// for the reader inherits the choice.
void DrawInSoftware();
void UndoSoftwareEnvironment();

// Once the application object is made: its shared OpenGL context is there, of
// version 2 or later (Qt Quick's OpenGL backend needs 2; an indirect context
// offers 1.4), and can be made current. Where not, SwitchToSoftware before any
// window is made.
bool OpenGLWorks();
void SwitchToSoftware();

// Starts this program file anew with its arguments and the environment it was
// started with, drawing in software. Returns (false) only when that cannot be
// done, or was done already.
bool RestartInSoftware(char** argv, const std::vector<std::string>& environment);

}  // namespace platform
