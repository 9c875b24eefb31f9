#pragma once
// Tells a renderer stuck in a script from one that is only slow. A page's scripts
// run on its renderer's main thread: one stuck in a loop keeps that thread running
// flat out, while on a busy machine a page that merely has not answered yet spends
// most of the wait waiting for a core. The share comes from /proc.
#include <QtGlobal>

class TRendererClock {
public:
    // Starts measuring the main thread of process pid from now on.
    void Start(qint64 pid);
    // The share of the wall time since Start that the thread ran (0 to about 1),
    // or -1 when it cannot be read (no such process, no /proc).
    double RunShare() const;
    // Milliseconds since Start.
    qint64 Elapsed() const;

private:
    qint64 pid = 0;
    qint64 startWall = 0;
    qint64 startRun = -1;
};

// The running time of a process's main thread in milliseconds, or -1.
qint64 MainThreadRunTime(qint64 pid);
