#pragma once
// SIGTERM, SIGINT and SIGHUP as bytes on a pipe: the handler only writes a byte,
// and the program's event loop, watching the pipe's read end, closes the window
// the normal way, so the book is cleaned up when the session ends or the terminal
// goes away.
namespace platform {

// Unblocks the three signals for this thread and the threads it makes from then
// on, and installs the handlers for the rest of the program's life. Returns the
// pipe's read end, or -1 when no pipe could be made (the signals then keep their
// default action).
int InstallCloseSignals();

// SIGCHLD back at its default action and unblocked, whatever the program was
// started with: with it ignored, the system reaps children before their parent
// can wait for them, and both the unpacking child and the browser engine's own
// helpers are waited for. Called before any thread or child is made.
void RestoreChildSignal();

// Reads every byte waiting on the read end, so that one signal is seen once.
void DrainCloseSignals(int readEnd);

}  // namespace platform
