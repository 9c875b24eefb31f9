#pragma once
// A piece of work run in a child process forked from this one, with a small
// result (or the failure it threw) reported back through a pipe.
//
// The child shares nothing with the parent once forked but the files both hold
// open: its threads, its memory calls and the cross-core flushes that those bring
// no longer get in the way of the parent's own. That is why the viewer unpacks a
// book this way while it starts Qt and the browser engine.
//
// A child can be forked only while this process has one thread (what runs in it
// may use every library then); Start refuses otherwise, and the caller does the
// work itself.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class TForkedRun {
public:
    // What the child's work hands back.
    struct TResult {
        bool Cancelled = false;   // the parent cancelled it (Cancel) before it had ended
        int32_t Value = 0;        // the work's own number
    };
    // Work, run in the child. AwaitGo returns once the parent has called Go (or
    // has ended, or cancelled the run).
    using TWork = std::function<int32_t(const std::function<void()>& AwaitGo)>;

    TForkedRun() = default;
    // Ends a child still at work (Cancel) and waits for it.
    ~TForkedRun();
    TForkedRun(const TForkedRun&) = delete;
    TForkedRun& operator=(const TForkedRun&) = delete;

    // Forks a child that runs work and ends; returns false, with nothing started,
    // where this process has more than one thread or no child can be had. Once
    // the child has reported its result, or has ended without one, Finished
    // runs on a thread of this process (or, where no thread is to be had, the
    // child is waited for here and now). The parent's copy of work (and of what
    // it holds) goes at once. The child is reaped by the time the run ends.
    bool Start(TWork work, std::function<void()> Finished = {});
    // Lets the child's AwaitGo return.
    void Go();
    // Ends the child where it stands (what it wrote stays as it is); returns at
    // once. A child that has already reported its result keeps it.
    void Cancel();
    // A child has been started.
    bool Started() const { return started; }
    // Waits for the child's result (or its end without one) and for Finished to
    // have returned (called from Finished itself, for the result alone); throws
    // its failure (once; afterwards it returns the result). A failure of type
    // Exception or EInOutError comes back as the same type with the same message
    // (and code); any other as an Exception with its message. A child that ended
    // without a result, and was not cancelled, is a failure that says how it ended.
    TResult Wait();
    // The child has reported (or ended: Finished has been called or is being
    // called) and failed: Wait throws.
    bool Failed() const;

private:
    void Collect();   // reads the report, reaps the child, calls Finished

    pid_t child = -1;
    bool started = false;
    int reportFd = -1;   // the parent's end of the child's report
    int goFd = -1;       // closed by Go: the child's AwaitGo returns
    std::function<void()> finished;
    std::thread collector;

    mutable std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool told = false;                 // Finished has returned
    std::thread::id reporter;          // the thread that calls Finished
    bool cancelled = false;
    bool failed = false;
    TResult result;
    std::exception_ptr failure;
};

// The number of threads this process has (from the system), or -1 where it does
// not say.
int ThreadCount();

}  // namespace platform
