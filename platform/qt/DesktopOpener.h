#pragma once
// Addresses outside the book go to the desktop's handler.
#include <QUrl>

// Hands url to the desktop's handler; false when no program is set up to open it.
// In a plain book that is Qt's own way. In a portable book the handler (xdg-open,
// and the browser or mail program it starts) runs with the reader's own
// LD_LIBRARY_PATH instead of the runtime's (platform/ReaderEnvironment.h), so it
// is started here the way Qt starts it, with that one variable put back.
bool OpenOnDesktop(const QUrl& url);
