#pragma once
// The portable side of a start: what the runtime needs of this machine, checked
// before the cache is touched, and what its programs need to run here (the
// interpreter field, the loader link, the library path). Layout of the lists:
// HostCheck.h.
#include "HostCheck.h"
#include "RuntimePack.h"

#include <string>
#include <vector>

namespace portable {

// The programs of the runtime that are started: their interpreter field names the
// runtime's "ld" link, which points at the host's loader or the carried one.
extern const char* const Programs[2];
constexpr const char* LoaderLink = "ld";

// The runtime's requirements, read from the pack's own entries (nothing unpacked).
host::Requirements ReadRequirements(int book, uint64_t packOffset, const std::vector<runtime::Entry>& entries);
// The plan for this machine; the reader's message and exit status 1 when the
// book cannot run here.
host::Plan CheckHost(const host::Requirements& needs);
// Writes the interpreter field of the runtime's programs (when it names another
// place) and points the loader link at the plan's loader; folderFd is the open
// runtime folder that folder names. Throws std::runtime_error. A runtime that names
// no loader of its own (no c-runtime.txt) is left as it is.
void PrepareRuntime(int folderFd, const std::string& folder, const host::Plan& plan, const host::Requirements& needs);
// Asks the plan's loader to resolve the viewer's libraries as it would start it:
// empty when they all load (or the runtime names no loader), else what it said.
std::string LoadProblem(const std::string& folder, const host::Plan& plan, const host::Requirements& needs);
// LD_LIBRARY_PATH for the runtime (the reader's own is noted beforehand).
void SetLibraryPath(const host::Plan& plan);

// The reader's message: on stderr and, where a display is set, in a window of the
// first of zenity, kdialog, xmessage found on PATH that starts, else (on X11) in
// the launcher's own window (X11Message.h); then exit status 1.
[[noreturn]] void Explain(const std::string& text);

} // namespace portable
