#include "MainUnit.h"

#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/ForkedRun.h"
#include "platform/Streams.h"
#include "platform/TempFolder.h"
#include "platform/qt/Application.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/MenuSeparator.h"
#include "ui/WindowCaption.h"
#include "ui/WindowFrame.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"
#include "unpack/UnpackEngine.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

TMainForm* MainForm = nullptr;

// The spool copy, made by the kernel on a thread of its own while the book is
// verified and unpacked from the program file's bytes.
class TSpoolCopy {
public:
    ~TSpoolCopy()
    {
        Stop();
        Join();
    }
    // Runs copy on a new thread; where no thread is to be had, here and now (its
    // failure then reaches the caller).
    void Start(std::function<void(const std::function<bool()>& Cancelled)> copy)
    {
        const auto body = [this, copy = std::move(copy)] {
            try {
                copy([this] { return stop.load(); });
            } catch (...) {
                failure = std::current_exception();
            }
        };
        try {
            thread = std::thread(body);
        } catch (const std::system_error&) {
            copy([this] { return stop.load(); });
        }
    }
    void Stop() { stop = true; }
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }
    // After Join: what the copy failed with, if it did.
    std::exception_ptr Failure() const { return failure; }
    // After Join: throws the copy's failure, else other (what ran beside the copy
    // failed with, if anything). The copy began first: its failure is the one told.
    void RethrowFirst(const std::exception_ptr& other) const
    {
        if (failure)
            std::rethrow_exception(failure);
        if (other)
            std::rethrow_exception(other);
    }

private:
    std::thread thread;
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
};

struct TMainForm::TStartUp {
    // Held while the spool file and the unpack folder are this viewer's, so that no
    // other viewer's start-up takes them for a crashed one's and sweeps them; the
    // spool file's goes once the file is deleted (StartUnpacking).
    TPathLock spoolLock;
    TPathLock unpackLock;

    // Begun ahead of the window (BeginStartUp): what it made, and the registry it
    // loads (the window and its Archive1 do not exist yet).
    bool ahead = false;
    std::string spoolFileName;
    std::string unpackDir;
    TZLBArchive registry;
    // The engine's end is passed on to the window once one has taken the start-up
    // over; until then it is only noted.
    std::mutex finishLock;
    bool finished = false;
    std::function<void()> onFinished;
    // After a run that unpacked everything, the spool file is deleted on the
    // engine's thread (a large one takes a while to give back): -1 not tried, 0
    // deleted, else the system's error.
    int spoolDeleted = -1;

    // Joined by the engine's run before it reports its end (and by its own end).
    TSpoolCopy spoolCopy;
    // Where a small book begun ahead waits, once its CRC has matched, before its
    // first write (StartUnpacking); open once Qt has started, or the start-up
    // is taken over or ended.
    std::mutex writesLock;
    std::condition_variable writesAllowed;
    bool writesOpen = true;
    // A run still waiting there is let go before the engine, below, waits for it.
    ~TStartUp() { OpenWrites(); }
    void OpenWrites()
    {
        {
            std::lock_guard<std::mutex> guard(writesLock);
            writesOpen = true;
        }
        writesAllowed.notify_all();
        unpackingProcess.Go();
    }
    // While it runs, the engine alone uses Archive1 and UnpackDir's folder; the
    // window's thread only reads UnpackDir.
    TUnpackEngine Unpacking;
    std::string pendingStartPage;
    bool firstPagePending = false;
    // A book begun ahead is copied and unpacked by a child process instead, where
    // the program can fork one (StartUnpacking); its result is the spool file's
    // deletion (spoolDeleted). Last, so that it ends first: its end is told
    // through the members above.
    platform::TForkedRun unpackingProcess;

    // The run, whichever of the two does it.
    bool RunFailed() const
    {
        return unpackingProcess.Started() ? unpackingProcess.Failed()
                                          : Unpacking.Failed() || spoolCopy.Failure() != nullptr;
    }
    void CancelRun()
    {
        spoolCopy.Stop();
        Unpacking.Cancel();
        unpackingProcess.Cancel();
    }
    // Waits for the run's end; throws its failure, the copy's first (it began first).
    TUnpackEngine::TOutcome WaitForRun()
    {
        if (unpackingProcess.Started())
            return unpackingProcess.Wait().Cancelled ? TUnpackEngine::TOutcome::Cancelled
                                                     : TUnpackEngine::TOutcome::Unpacked;
        TUnpackEngine::TOutcome outcome = TUnpackEngine::TOutcome::Cancelled;
        std::exception_ptr failure;
        try {
            outcome = Unpacking.Wait();
        } catch (...) {
            failure = std::current_exception();
        }
        spoolCopy.RethrowFirst(failure);
        return outcome;
    }
};

namespace {

// The kernel copies the archive to the spool file in steps of this size (the
// window's closing waits for one at most); where it cannot, the copy goes through
// a buffer of this size.
constexpr int64_t SpoolCopyStep = 16 << 20;
constexpr int64_t SpoolCopyBufferSize = 1024 * 1024;
// An archive of at least this many bytes is unpacked on fewer cores than the
// machine has (StartUnpacking).
constexpr int64_t LargeArchiveBytes = int64_t(128) << 20;

// Errors that say a write was refused (a full disk, a quota, a size limit), as
// opposed to a read.
bool IsWriteError(int code)
{
    return code == ENOSPC || code == EFBIG || code == EDQUOT || code == EROFS;
}

// The rest of the program file behind the book header, to the spool file: copied
// by the kernel (copy_file_range), or where it cannot (another file system on an
// old kernel, a file system without it) read up to a buffer's worth and written
// whole until a read brings nothing. It runs beside the unpacking and stops early
// when the window closes meanwhile. A write the system refuses (a full disk) is
// reported as the system's error, naming the spool file, and not later as a
// damaged archive; the partial spool file goes. A spool file that ends up
// shorter than the archive is what opening it would call it: corrupted.
void CopyToSpool(TFileStream& program, TFileStream& spool, int64_t length, const std::function<bool()>& cancelled)
{
    std::vector<char> buffer;
    int64_t copied = 0;
    try {
        bool kernel = true;
        while (!cancelled()) {
            int64_t n = 0;
            if (kernel) {
                n = ::copy_file_range(program.Handle(), nullptr, spool.Handle(), nullptr,
                                      static_cast<size_t>(SpoolCopyStep), 0);
                if (n < 0) {
                    const int code = errno;
                    if (code == EINTR)
                        continue;
                    if (copied == 0 && (code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL)) {
                        kernel = false;
                        continue;
                    }
                    errno = code;
                    RaiseLastOSError(IsWriteError(code) ? "Cannot write file \"" + spool.FileName() + "\""
                                                        : "Cannot read file \"" + program.FileName() + "\"");
                }
            } else {
                if (buffer.empty())
                    buffer.resize(static_cast<size_t>(SpoolCopyBufferSize));
                n = program.Read(buffer.data(), SpoolCopyBufferSize);
                spool.WriteBuffer(buffer.data(), n);
            }
            if (n == 0)
                break;
            copied += n;
        }
        spool.Close();
    } catch (const EInOutError&) {
        const std::string name = spool.FileName();
        try {
            spool.Close();
        } catch (const EInOutError&) {
        }
        DeleteFile(name);
        throw;
    }
    program.Close();
    if (!cancelled() && copied != length)
        throw Exception("The archive file appears to be corrupted");
}

// Calls call on the thread of parent's loop for each event of Type posted to it.
class TLoopCall : public QObject {
public:
    static constexpr QEvent::Type Type = static_cast<QEvent::Type>(QEvent::User + 1);
    TLoopCall(QObject* parent, std::function<void()> what) : QObject(parent), call(std::move(what)) {}
    bool event(QEvent* e) override
    {
        if (e->type() != Type)
            return QObject::event(e);
        call();
        return true;
    }

private:
    std::function<void()> call;
};

// The browser commands hide every failure: a button that cannot do its job simply
// does nothing.
template <typename Command>
void Discarding(Command&& command) noexcept
{
    try {
        command();
    } catch (...) {
    }
}

} // namespace

TMainForm::TMainForm(TBookSource bookSource, QWidget* parent)
    : TMainForm(std::move(bookSource), static_cast<TStartUpAhead*>(nullptr), parent)
{
}

TMainForm::TMainForm(TBookSource bookSource, TStartUpAhead* ahead, QWidget* parent)
    : QMainWindow(parent), source(std::move(bookSource)),
      startUp(ahead && ahead->startUp ? std::move(ahead->startUp) : std::make_unique<TStartUp>())
{
    MainForm = this;
    // A start-up taken over writes from now on, whoever began it.
    startUp->OpenWrites();
    setupUi(this);
    setWindowTitle(QString::fromUtf8(ProductTitle));
    InfosbderdasProgramm1->setText(QString::fromUtf8(ProductTitle));
    ui::SetButtonGlyph(BackButton, QStringLiteral(":/glyphs/BackButton.bmp"), 2);
    ui::SetButtonGlyph(FwdButton, QStringLiteral(":/glyphs/FwdButton.bmp"), 2);
    ui::SetButtonGlyph(HomeBtn, QStringLiteral(":/glyphs/HomeBtn.bmp"), 1);
    ui::SetButtonGlyph(ReloadButton, QStringLiteral(":/glyphs/ReloadButton.bmp"), 2);
    ui::SetButtonGlyph(QuitBtn, QStringLiteral(":/glyphs/QuitBtn.bmp"), 2);
    // N1 stays, and shows, whichever of Print1 and Exit1 the book hides.
    ui::KeepSeparatorsVisible(File1);
    WebBrowser1->BindPrintKey(Print1);
    // The page's script boxes speak for the book.
    WebBrowser1->SetDialogCaption([this] { return QString::fromLocal8Bit(BookTitle); });
    ui::KeepEmptyCaptions(this);
    // Start-up errors are reported while this window stands; their boxes go above it.
    SetMessageBoxOwner(this);

    Archive1.SavePaths = true;
    Archive1.RecursePaths = true;

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    // One tick whatever its handler achieves: a failing navigation must not bring
    // the error back every 100 ms.
    Timer1->setSingleShot(true);

    BindEvents();

    // The window is shown as part of its construction: the show handler runs now,
    // before it is on the screen, and the window comes up centred at the size the
    // handler set.
    Guarded([this] { FormShow(this); });
    if (endRequested)
        return;
    // A book may ask for any size; no window larger than the screens' free area
    // ever reaches the screen (a huge one would take the X server's memory).
    if (const QSize free = ui::AvailableDesktopSize(); free.isValid())
        resize(size().boundedTo(free));
    // The book's width and height are the window's outer size, its frame
    // included, and the frame is what is centred: the client area is what the
    // window manager's frame leaves of it.
    const QSize outer = size();
    const QPoint place = ui::DesktopCenterPosition(ui::VirtualDesktopSize(), outer);
    if (const QMargins frame = ui::WindowFrameExtents(this); !frame.isNull()) {
        // The native window is made by now: its geometry is the client area's.
        setGeometry(ui::ClientAreaInside(QRect(place, outer), frame));
    } else {
        move(place);
    }
    show();
}

TMainForm::~TMainForm()
{
    StopUnpacking();
    if (MainForm == this)
        MainForm = nullptr;
}

void TMainForm::BindEvents()
{
    const auto bind = [this](auto* sender, auto signal, void (TMainForm::*handler)(QObject*)) {
        connect(sender, signal, this, [this, sender, handler] { Guarded([&] { (this->*handler)(sender); }); });
    };
    bind(BackButton, &QPushButton::clicked, &TMainForm::BackButtonClick);
    bind(FwdButton, &QPushButton::clicked, &TMainForm::FwdButtonClick);
    bind(HomeBtn, &QPushButton::clicked, &TMainForm::HomeBtnClick);
    bind(ReloadButton, &QPushButton::clicked, &TMainForm::ReloadButtonClick);
    bind(QuitBtn, &QPushButton::clicked, &TMainForm::QuitBtnClick);
    bind(Print1, &QAction::triggered, &TMainForm::Print1Click);
    bind(Exit1, &QAction::triggered, &TMainForm::Exit1Click);
    bind(InfosbderdasProgramm1, &QAction::triggered, &TMainForm::InfosbderdasProgramm1Click);
    bind(Timer1, &QTimer::timeout, &TMainForm::Timer1Timer);
    connect(WebBrowser1, &TWebBrowser::OnTitleChange, this,
            [this](const QString& text) { Guarded([&] { WebBrowser1TitleChange(WebBrowser1, text); }); });
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    Guarded([this] { FormShow(this); });
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    Guarded([this] { FormClose(this); });
    event->accept();
    emit Closed();
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // QuitBtn is the window's cancel button: Escape that no control took clicks it,
    // but only while it could take the focus.
    const Qt::KeyboardModifiers held =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (event->key() == Qt::Key_Escape && held == Qt::NoModifier && QuitBtn->isVisibleTo(this)
        && QuitBtn->isEnabled()) {
        event->accept();
        if (!event->isAutoRepeat())   // a held-down Escape closes once
            QuitBtn->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

// ---- Start-up ------------------------------------------------------------------

void TMainForm::FormShow(QObject* /*Sender*/)
{
    if (ShownOnce)
        return;
    ShownOnce = true;
    std::string startPage;
    std::unique_ptr<TFileStream> program;
    std::unique_ptr<TFileStream> spool;
    // A start-up begun ahead is taken over only where every step in front of the
    // spool file went as it did then; otherwise what it made goes first.
    bool goOn = false;
    try {
        goOn = SpoolBook(startPage, program, spool);
    } catch (...) {
        AbandonAhead();
        throw;
    }
    if (!goOn)
        AbandonAhead();
    else
        UnpackBook(startPage, std::move(program), std::move(spool));
}

bool TMainForm::SpoolBook(std::string& startPage, std::unique_ptr<TFileStream>& program,
                          std::unique_ptr<TFileStream>& spool)
{
    const BookLocation location = book::MarkerTest(source.Locator, source.Marker);
    if (!location.Attached) {
        ShowMessage("There is no HTML project baled with this EXE file!", QMessageBox::Critical);
        endRequested = true;
        return false;
    }

    try {
        program = std::make_unique<TFileStream>(source.ProgramFile, TFileStream::fmOpenRead);
    } catch (const EInOutError&) {
        AbandonAhead();
        ShowMessage("Could not open EXE file!", QMessageBox::NoIcon);
        return true;
    }
    program->SetPosition(location.BookOffset);

    // Each flag takes effect as soon as it is read, so a header cut short leaves the
    // ones before the cut applied.
    const auto shown = [&] { return book::ReadHeaderByte(*program) != 0; };
    StatusBar1->setVisible(shown());
    Panel1->setVisible(shown());
    Print1->setVisible(shown());
    Exit1->setVisible(shown());
    File1->menuAction()->setVisible(Print1->isVisible() || Exit1->isVisible());
    const bool about = shown();
    About1->menuAction()->setVisible(about);
    InfosbderdasProgramm1->setVisible(about);
    BackButton->setVisible(shown());
    FwdButton->setVisible(shown());
    HomeBtn->setVisible(shown());
    ReloadButton->setVisible(shown());
    QuitBtn->setVisible(shown());

    resize(book::ReadHeaderInt32(*program), height());
    resize(width(), book::ReadHeaderInt32(*program));
    StartMaximized = book::ReadHeaderByte(*program) == 0;
    DialogBorder = book::ReadHeaderByte(*program) != 0;

    ReadCountedString(*program, BookTitle);
    setWindowTitle(QString::fromLocal8Bit(BookTitle));
    ReadCountedString(*program, startPage);

    if (startUp->ahead) {
        // Made, and being filled, since before the window.
        SpoolFileName = startUp->spoolFileName;
        program.reset();
        return true;
    }
    try {
        // The private temporary folder is made (and checked) by the first thing that
        // creates something in it; one that is not safe to use counts as a spool
        // file that cannot be created, and nothing in it is touched. A safe one is
        // first rid of what crashed viewers left.
        const std::string tempPath = GetTempPath();
        platform::PrepareTempFolder(tempPath);
        viewer::SweepAbandoned(tempPath);
        SpoolFileName = viewer::CreateSpoolFile(tempPath, startUp->spoolLock);
        spool = std::make_unique<TFileStream>(SpoolFileName, TFileStream::fmOpenReadWrite);
    } catch (const EInOutError&) {
        // An empty spool file would open as an archive without entries.
        if (!SpoolFileName.empty())
            DeleteFile(SpoolFileName);
        SpoolFileName.clear();
        startUp->spoolLock.Release();
        program.reset();
        ShowMessage("Could not create temporary ZLB file!", QMessageBox::NoIcon);
        return true;
    }

    // The copy itself is the first step of the unpacking (UnpackBook).
    return true;
}

void TMainForm::UnpackBook(const std::string& startPage, std::unique_ptr<TFileStream> program,
                           std::unique_ptr<TFileStream> spool)
{
    // Only a spool file this viewer made is opened. Without one (a refused
    // temporary folder, a spool file that could not be made, a program file that
    // could not be read) nothing in the temporary folder is looked at; the reader
    // is told what a missing spool file tells.
    if (SpoolFileName.empty())
        throw Exception("Archive file not found");
    UnpackDir = startUp->ahead ? startUp->unpackDir : viewer::CreateUnpackDir(GetTempPath(), startUp->unpackLock);
    WebBrowser1->ConfineTo(UnpackDir);
    startUp->pendingStartPage = startPage;
    if (!startUp->ahead)
        StartUnpacking(*startUp, SpoolFileName, UnpackDir, std::move(program), std::move(spool), &Archive1);

    // The page is opened from this thread's loop, ahead of the events already
    // waiting there (the browser engine's own start keeps the loop busy); the
    // call goes with the window, whose destructor waits for the engine first.
    auto* caller = new TLoopCall(this, [this] { Guarded([this] { OpenFirstPage(); }); });
    const auto openFirstPage = [caller] {
        QCoreApplication::postEvent(caller, new QEvent(TLoopCall::Type), Qt::HighEventPriority);
    };
    bool finished = false;
    {
        std::lock_guard<std::mutex> guard(startUp->finishLock);
        finished = startUp->finished;
        if (!finished)
            startUp->onFinished = openFirstPage;
    }
    startUp->firstPagePending = true;
    if (!finished)
        return;
    // Unpacked already (a book begun ahead that is small enough): the page is
    // opened here and now, as the handler's last step. A failure is reported
    // from the loop, once the window stands.
    if (!startUp->RunFailed())
        OpenFirstPage();
    else
        openFirstPage();
}

void TMainForm::StartUnpacking(TStartUp& s, const std::string& spoolFile, const std::string& unpackDir,
                               std::unique_ptr<TFileStream> program, std::unique_ptr<TFileStream> spool,
                               TZLBArchive* registry)
{
    // Copying and unpacking a large book take about as long as the browser engine
    // takes to start, and the engine starts on this thread once the window is
    // shown; so the book is copied and unpacked beside it (from before Qt starts,
    // when the program begins it ahead) and the first page opened when both are
    // done. The spool file exists from here on; the kernel
    // fills it on a thread of its own while the engine verifies the archive where
    // its bytes already are, in the program file (the CRC pass reads them, on
    // every core), and unpacks it from there once the CRC has matched. The
    // spool file goes once both are done.
    TUnpackJob job;
    job.ArchiveFile = spoolFile;
    job.Placement = TEntryPlacement::StoredFolderPart;
    job.Folder = unpackDir;
    job.Registry = registry;
    if (program && spool) {
        const int64_t archiveStart = program->GetPosition();
        const int64_t length = std::max<int64_t>(program->GetSize() - archiveStart, 0);
        // The window and the browser engine start at the same time. A large book's
        // unpacking lasts until about when the window is up, and both are on the
        // way to the first page: about a third of the cores is left to them. A
        // smaller book is done long before, soonest on every core.
        if (length >= LargeArchiveBytes)
            job.CoresLeft = static_cast<int32_t>(std::thread::hardware_concurrency() / 3);
        // A smaller book begun ahead of Qt is verified and planned at once but
        // written only once Qt has made its application object: its writes on
        // every core would slow Qt's own start by more than they gain, and it is
        // still done long before the window is up.
        else if (s.ahead) {
            s.writesOpen = false;
            job.Opened = [&s] {
                std::unique_lock<std::mutex> guard(s.writesLock);
                s.writesAllowed.wait(guard, [&s] { return s.writesOpen; });
            };
        }
        job.ArchiveFile = program->FileName();
        job.ArchiveOffset = archiveStart;
        std::shared_ptr<TFileStream> from(std::move(program));
        std::shared_ptr<TFileStream> to(std::move(spool));
        job.Prepare = [&s, from, to, length](const std::function<bool()>&) {
            s.spoolCopy.Start([from, to, length](const std::function<bool()>& cancelled) {
                CopyToSpool(*from, *to, length, cancelled);
            });
        };
    }
    const auto finish = [&s](int deleted) {
        std::function<void()> tell;
        {
            std::lock_guard<std::mutex> guard(s.finishLock);
            s.finished = true;
            s.spoolDeleted = deleted;
            tell = s.onFinished;
        }
        if (tell)
            tell();
        // Once the spool file is gone, its lock (a descriptor of the file) is all
        // that still holds its bytes, on disk or, in a temporary folder kept in
        // memory, in memory. They go now, while the first page opens, not with
        // the window.
        if (deleted == 0)
            s.spoolLock.Release();
    };
    // Begun ahead, before Qt, the program still has one thread: the copying and
    // unpacking go to a child process, so that their memory calls on every core
    // stay out of the way of Qt's and the engine's start in this one. The child
    // runs the very job below and deletes the spool file as the engine's thread
    // would; what it failed with comes back as the same error.
    if (s.ahead && job.Prepare) {
        const bool held = !s.writesOpen;
        const bool forked = s.unpackingProcess.Start(
            [&s, job, spoolFile, held](const std::function<void()>& awaitGo) mutable -> int32_t {
                job.Opened = nullptr;
                if (held)
                    job.Opened = awaitGo;
                std::exception_ptr failure;
                try {
                    TUnpackEngine().Run(job);
                } catch (...) {
                    failure = std::current_exception();
                }
                s.spoolCopy.Join();
                s.spoolCopy.RethrowFirst(failure);
                return DeleteFile(spoolFile) ? 0 : errno;
            },
            [&s, finish] {
                int deleted = -1;
                if (!s.unpackingProcess.Failed()) {
                    const platform::TForkedRun::TResult result = s.unpackingProcess.Wait();
                    if (!result.Cancelled)
                        deleted = result.Value;
                }
                finish(deleted);
            });
        if (forked)
            return;
    }
    s.Unpacking.Start(std::move(job), [&s, spoolFile, finish] {
        s.spoolCopy.Join();
        // A failed run keeps the spool file.
        int deleted = -1;
        if (!s.Unpacking.Failed() && !s.spoolCopy.Failure())
            deleted = DeleteFile(spoolFile) ? 0 : errno;
        finish(deleted);
    });
}

std::unique_ptr<TStartUpAhead> TMainForm::BeginStartUp(const TBookSource& source)
{
    const BookLocation location = book::MarkerTest(source.Locator, source.Marker);
    if (!location.Attached)
        return nullptr;
    auto s = std::make_unique<TStartUp>();
    std::unique_ptr<TFileStream> program;
    std::unique_ptr<TFileStream> spool;
    try {
        // The show handler's steps up to the spool file and the unpack folder, each
        // as it takes them.
        program = std::make_unique<TFileStream>(source.ProgramFile, TFileStream::fmOpenRead);
        program->SetPosition(location.BookOffset);
        const BookHeader header = book::ReadBookHeader(*program);
        const std::string tempPath = GetTempPath();
        platform::PrepareTempFolder(tempPath);
        viewer::SweepAbandoned(tempPath);
        s->spoolFileName = viewer::CreateSpoolFile(tempPath, s->spoolLock);
        spool = std::make_unique<TFileStream>(s->spoolFileName, TFileStream::fmOpenReadWrite);
        s->unpackDir = viewer::CreateUnpackDir(tempPath, s->unpackLock);
        s->pendingStartPage = header.StartPage;
    } catch (...) {
        // Left to the show handler, which meets the failure again and says so.
        spool.reset();
        if (!s->unpackDir.empty())
            RemoveDir(s->unpackDir);
        if (!s->spoolFileName.empty())
            DeleteFile(s->spoolFileName);
        return nullptr;
    }
    s->ahead = true;
    TStartUp& begun = *s;
    StartUnpacking(begun, begun.spoolFileName, begun.unpackDir, std::move(program), std::move(spool), &begun.registry);
    return std::unique_ptr<TStartUpAhead>(new TStartUpAhead(std::move(s)));
}

void TMainForm::AbandonAhead()
{
    if (!startUp->ahead)
        return;
    TStartUpAhead(std::move(startUp)).Abandon();
    startUp = std::make_unique<TStartUp>();
}

TStartUpAhead::TStartUpAhead(std::unique_ptr<TMainForm::TStartUp> begun) : startUp(std::move(begun)) {}

TStartUpAhead::~TStartUpAhead()
{
    Abandon();
}

void TStartUpAhead::Abandon()
{
    if (!startUp)
        return;
    TMainForm::TStartUp& s = *startUp;
    s.OpenWrites();
    s.CancelRun();
    try {
        s.WaitForRun();
    } catch (...) {
        // Nobody is told: nothing of it stays.
    }
    s.spoolCopy.Join();
    DeleteFile(s.spoolFileName);
    RemoveFolderTree(s.unpackDir);
    startUp.reset();
}

void TStartUpAhead::LetWritesBegin()
{
    if (startUp)
        startUp->OpenWrites();
}

const std::string& TStartUpAhead::SpoolFileName() const
{
    static const std::string none;
    return startUp ? startUp->spoolFileName : none;
}

const std::string& TStartUpAhead::UnpackDir() const
{
    static const std::string none;
    return startUp ? startUp->unpackDir : none;
}

void TMainForm::OpenFirstPage()
{
    if (!startUp->firstPagePending)
        return;
    startUp->firstPagePending = false;
    // A failure (of the copy, of opening, of an entry) is reported from here; the
    // copy began first, so its failure is the one the reader is told.
    if (startUp->WaitForRun() == TUnpackEngine::TOutcome::Cancelled)
        return;
    int deleted = -1;
    {
        std::lock_guard<std::mutex> guard(startUp->finishLock);
        deleted = startUp->spoolDeleted;
    }
    if (deleted < 0)
        deleted = DeleteFile(SpoolFileName) ? 0 : errno;
    if (deleted != 0) {
        errno = deleted;
        RaiseLastOSError("Cannot delete file \"" + SpoolFileName + "\"");
    }
    // The run has released the lock of a spool file it deleted; one deleted here
    // goes the same way.
    startUp->spoolLock.Release();

    const std::string page = UnpackDir + viewer::ToNativeSeparators(viewer::StartPageWithoutDrive(startUp->pendingStartPage));
    WebBrowser1->Navigate(page);
    HomePage = page;
    Timer1->start();
}

void TMainForm::WaitForStartUp()
{
    Guarded([this] { OpenFirstPage(); });
}

void TMainForm::StopUnpacking()
{
    if (!startUp->firstPagePending)
        return;
    startUp->firstPagePending = false;
    startUp->OpenWrites();
    startUp->CancelRun();
    try {
        startUp->WaitForRun();
    } catch (...) {
        // A failure is no longer of interest to a window that is closing; the spool
        // file stays, as after any failed unpacking.
        return;
    }
    // The window is closing: leave nothing behind, the spool file included.
    DeleteFile(SpoolFileName);
}

void TMainForm::Timer1Timer(QObject* /*Sender*/)
{
    if (DialogBorder)
        ApplyDialogFrame();
    if (StartMaximized)
        ShowMaximizedWindow();
    WebBrowser1->Navigate(HomePage);
    Timer1->stop();
}

void TMainForm::ApplyDialogFrame()
{
    // A fixed dialog frame: a close box, no minimise or maximise box, no size grip,
    // and a size the reader cannot drag (X11 window managers know no other way of
    // saying so than a minimum size equal to the maximum).
    Qt::WindowFlags flags = windowFlags();
    flags &= ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // setWindowFlags would take the window off the screen and put it back, and a
    // window manager places a window anew when it comes back: the window would
    // jump. The window on the screen takes the new hints where it stands.
    overrideWindowFlags(flags);
    if (QWindow* native = windowHandle())
        native->setFlags(flags);
    setFixedSize(size());
    StatusBar1->setSizeGripEnabled(false);
}

void TMainForm::ShowMaximizedWindow()
{
    if (minimumSize() == maximumSize()) {
        // A window of fixed size cannot be maximised by the window manager: it takes
        // the whole work area itself and stays that size.
        FillWorkArea(ui::WindowFrameExtents(this));
    }
    setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)) | Qt::WindowMaximized);
    show();
    // Maximising is the window manager's work; with none on the display the
    // window takes the screen's free area itself.
    if (ui::X11Connection() != nullptr && !ui::WindowManagerRunning())
        if (const QScreen* area = screen())
            setGeometry(area->availableGeometry());
}

void TMainForm::FillWorkArea(const QMargins& frame)
{
    const QScreen* area = screen();
    if (area == nullptr)
        return;
    // The client area is placed from the frame the window manager reports: what Qt
    // knows of the frame can still be nothing at this point, and a move of the
    // frame's corner would then put the client area's corner there, the frame
    // above and left of the screen.
    const QRect place = ui::ClientAreaInside(area->availableGeometry(), frame);
    fillsWorkArea = true;
    fixedFillFrame = frame;
    setFixedSize(place.size());
    setGeometry(place);
    // The native window can still stand where the window manager last said it
    // was, on its way to the last place asked for, while the widget already has
    // that place: the resize above then asked for the size at the old place, and
    // the widget sees nothing to change. The native window is told last.
    if (QWindow* native = windowHandle())
        native->setGeometry(place);
}

bool TMainForm::nativeEvent(const QByteArray& eventType, void* message, qintptr* result)
{
    // The window manager drew another frame around the filled window (one without
    // a size grip, for a window the reader cannot resize): the window fills the
    // work area again with it. The window manager says what the frame is more
    // often than it changes it: only a frame of other extents is filled again, or
    // the window would never rest.
    if (fillsWorkArea && ui::IsFrameExtentsChange(this, eventType, message))
        QTimer::singleShot(0, this, [this] {
            if (const QMargins frame = ui::WindowFrameExtents(this); frame != fixedFillFrame)
                FillWorkArea(frame);
        });
    return QMainWindow::nativeEvent(eventType, message, result);
}

// ---- Commands ------------------------------------------------------------------

void TMainForm::BackButtonClick(QObject* /*Sender*/)
{
    Discarding([this] { WebBrowser1->GoBack(); });
}

void TMainForm::FwdButtonClick(QObject* /*Sender*/)
{
    Discarding([this] { WebBrowser1->GoForward(); });
}

void TMainForm::HomeBtnClick(QObject* /*Sender*/)
{
    Discarding([this] { WebBrowser1->Navigate(HomePage); });
}

void TMainForm::ReloadButtonClick(QObject* /*Sender*/)
{
    Discarding([this] { WebBrowser1->Refresh(); });
}

void TMainForm::Print1Click(QObject* /*Sender*/)
{
    Discarding([this] { WebBrowser1->ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DODEFAULT); });
}

void TMainForm::QuitBtnClick(QObject* /*Sender*/)
{
    close();
}

void TMainForm::Exit1Click(QObject* /*Sender*/)
{
    close();
}

void TMainForm::InfosbderdasProgramm1Click(QObject* /*Sender*/)
{
    if (AboutBox == nullptr)
        return;
    AboutBox->ProductName->setText(QString::fromLocal8Bit(BookTitle));
    AboutBox->ProgramIcon->setPixmap(ui::IconPixmapAtOwnSize(QApplication::windowIcon()));
    AboutBox->exec();
    // Without a window manager nobody gives the keyboard back to this window when
    // the box goes away: the X server drops the focus to the screen.
    if (isVisible())
        activateWindow();
}

void TMainForm::WebBrowser1TitleChange(QObject* /*Sender*/, const QString& Text)
{
    const std::string caption = viewer::TitleCaption(BookTitle, UnpackDir, Text.toLocal8Bit().toStdString());
    setWindowTitle(QString::fromLocal8Bit(caption));
    SetApplicationTitle(caption);
}

// ---- Clean-up ------------------------------------------------------------------

void TMainForm::FormClose(QObject* /*Sender*/)
{
    // Nothing may still be writing into the unpack folder while it is removed.
    StopUnpacking();
    Aufraeumen();
}

void TMainForm::Aufraeumen()
{
    if (UnpackDir.empty())
        return;
    RemoveFolderTree(UnpackDir);
    UnpackDir.clear();
    startUp->unpackLock.Release();
}
