#pragma once
// The book's start-up apart from the window: the program file, the spool file and
// the unpack folder with their locks, the copy to the spool file and the engine's
// run on the book, the start-up begun ahead of the window and its hand-over to
// one, and what goes after each failure. The window applies the header and shows
// what the start-up tells it (TStartUpWindow); everything else is here, so the
// start-up's failures can be tried without a window.
#include "app/BookImage.h"
#include "archive/ZLIBArchive.h"
#include "platform/Streams.h"

#include <memory>
#include <string>

// Where the book comes from. The program hands in its own file and records; the
// window tests hand in a book file they made and records pointing into it.
struct TBookSource {
    std::string ProgramFile;
    BookRecord Locator{};
    BookRecord Marker{};
};
TBookSource RunningProgramBook();

// What the start-up asks of its window.
class TStartUpWindow {
public:
    virtual ~TStartUpWindow() = default;
    // One of the start-up's own message boxes ("Could not open EXE file!"):
    // returns once the reader has dismissed it.
    virtual void ShowStartUpMessage(const std::string& text) = 0;
    // Reads the book header from program, which stands at its first byte, and
    // applies each part as soon as it is read (a header cut short leaves the parts
    // before the cut applied); returns the start page. What the reading throws
    // ends the start-up.
    virtual std::string ApplyBookHeader(TFileStream& program) = 0;
    // The engine's run on the book has ended, on whatever thread it ran; the
    // window then calls TBookStartUp::FirstPage from its own.
    virtual void StartUpFinished() = 0;
};

// What the start-up keeps from its beginning to the window's end (StartUp.cpp).
struct TStartUp;

// A start-up begun ahead of the window (Begin). Until a window takes it over,
// ending it (or Abandon) stops the copying and unpacking and removes the spool
// file and the unpack folder.
class TStartUpAhead {
public:
    // Begins the start-up's copying and unpacking of source's book before Qt and
    // the window are made: the spool file and the unpack folder are made and the
    // book copied, verified and unpacked (by a child process where the program
    // can still fork one, else on threads of its own) while the program connects
    // to the display and builds its window. Only what the start-up would do
    // without a single failure is begun: an unattached viewer, a header that
    // cannot be read, a temporary folder, spool file or unpack folder that cannot
    // be had leave nothing begun and nothing made (null), and the window's
    // start-up then meets and reports the failure itself. What goes wrong once
    // the copy has begun is reported by the window, as without this.
    static std::unique_ptr<TStartUpAhead> Begin(const TBookSource& source);
    ~TStartUpAhead();
    TStartUpAhead(const TStartUpAhead&) = delete;
    TStartUpAhead& operator=(const TStartUpAhead&) = delete;
    // Also from a program that is about to end at once (no display after all).
    void Abandon();
    // A small book waits with its first write until the program has made its
    // application object (or a window takes the start-up over).
    void LetWritesBegin();
    const std::string& SpoolFileName() const;
    const std::string& UnpackDir() const;

private:
    friend class TBookStartUp;
    explicit TStartUpAhead(std::unique_ptr<TStartUp> begun);
    std::unique_ptr<TStartUp> startUp;
};

// One window's start-up, in the order the window takes its steps: SpoolBook,
// MakeUnpackDir, StartRun, then FirstPage once the run has ended; Stop when the
// window closes, UnpackDirRemoved once it has removed the unpack folder.
class TBookStartUp {
public:
    // With ahead (and something begun in it), takes that start-up over; it
    // writes from now on.
    explicit TBookStartUp(TStartUpAhead* ahead = nullptr);
    // Stops a run still under way (Stop).
    ~TBookStartUp();
    TBookStartUp(const TBookStartUp&) = delete;
    TBookStartUp& operator=(const TBookStartUp&) = delete;

    // The first half: the marker test, the program file, the header (the window
    // applies it), the spool file. False when no book is attached: nothing is
    // made, nothing told (the window says so itself and ends). A program file
    // that cannot be opened and a spool file that cannot be made are told through
    // the window's ShowStartUpMessage, and the start-up goes on without a spool
    // file. A start-up begun ahead is kept only where every step went as it did
    // then; otherwise what it made goes before the reader is told anything. What
    // the header's reading throws is thrown.
    bool SpoolBook(const TBookSource& source, TStartUpWindow& window);
    // The second half's first step: the unpack folder, made (or the one begun
    // ahead). Throws "Archive file not found" where the first half left no spool
    // file, and nothing in the temporary folder is looked at then; else the
    // error of making the folder.
    const std::string& MakeUnpackDir();
    // Starts the copy and the engine's run beside the window (begun ahead, it
    // runs already), registry holding the archive's registry for the run. True
    // when the book is unpacked already: the window calls FirstPage now.
    // Otherwise window.StartUpFinished is called once the run ends (at once,
    // from here, when it has ended already and failed).
    bool StartRun(TStartUpWindow& window, TZLBArchive* registry);
    // Waits for the run; throws its failure (the copy's, where both failed: it
    // began first), or the system's error where the spool file cannot be
    // deleted; the spool file's bytes are given back. Returns the first page's
    // path, or nothing where no page is waiting (called before, or the run was
    // stopped).
    std::string FirstPage();
    // The window closes: a run still under way is stopped and waited for, and the
    // spool file goes, except after a failed run (as after any failed unpacking).
    void Stop();
    // The window has removed the unpack folder: it is no longer this viewer's.
    void UnpackDirRemoved();

    // Empty until made.
    const std::string& SpoolFileName() const;
    const std::string& UnpackDir() const;

private:
    std::unique_ptr<TStartUp> s;
};
