#pragma once
// Addresses outside the book go to the desktop's handler.
#include <QUrl>

// Hands url to the desktop's handler, xdg-open; false when there is none or it
// cannot be started. It runs detached, with the standard streams and nothing else
// of the viewer's descriptors (the engine's sockets and shared memory stay here),
// and with this process's environment, except in a portable book: there the
// handler (and the browser or mail program it starts) gets the reader's own
// LD_LIBRARY_PATH back instead of the runtime's (platform/ReaderEnvironment.h).
bool OpenOnDesktop(const QUrl& url);
