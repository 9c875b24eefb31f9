#include "MainUnit.h"

#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/TempFolder.h"
#include "platform/qt/Application.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

TMainForm* MainForm = nullptr;

namespace {

// A few lanes for a book of many entries, one for a small book.
int32_t UnpackLanes(int32_t entries)
{
    const auto cores = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(entries / 64, 1, std::min(cores, 4));
}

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

TMainForm::TMainForm(TBookSource bookSource, QWidget* parent) : QMainWindow(parent), source(std::move(bookSource))
{
    MainForm = this;
    setupUi(this);
    setWindowTitle(QString::fromUtf8(ProductTitle));
    InfosbderdasProgramm1->setText(QString::fromUtf8(ProductTitle));
    BackButton->setIcon(ui::GlyphIcon(QStringLiteral(":/glyphs/BackButton.bmp"), 2));
    FwdButton->setIcon(ui::GlyphIcon(QStringLiteral(":/glyphs/FwdButton.bmp"), 2));
    HomeBtn->setIcon(ui::GlyphIcon(QStringLiteral(":/glyphs/HomeBtn.bmp"), 1));
    ReloadButton->setIcon(ui::GlyphIcon(QStringLiteral(":/glyphs/ReloadButton.bmp"), 2));
    QuitBtn->setIcon(ui::GlyphIcon(QStringLiteral(":/glyphs/QuitBtn.bmp"), 2));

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
    move(ui::DesktopCenterPosition(ui::VirtualDesktopSize(), size()));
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
    if (!SpoolBook(startPage))
        return;
    UnpackBook(startPage);
}

bool TMainForm::SpoolBook(std::string& startPage)
{
    const BookLocation location = MarkerTest(source.Locator, source.Marker);
    if (!location.Attached) {
        ShowMessage("There is no HTML project baled with this EXE file!", QMessageBox::Critical);
        endRequested = true;
        return false;
    }

    std::unique_ptr<TFileStream> program;
    try {
        program = std::make_unique<TFileStream>(source.ProgramFile, TFileStream::fmOpenRead);
    } catch (const EInOutError&) {
        ShowMessage("Could not open EXE file!", QMessageBox::NoIcon);
        return true;
    }
    program->SetPosition(location.BookOffset);

    // Each flag takes effect as soon as it is read, so a header cut short leaves the
    // ones before the cut applied.
    const auto shown = [&] { return ReadHeaderByte(*program) != 0; };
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

    resize(ReadHeaderInt32(*program), height());
    resize(width(), ReadHeaderInt32(*program));
    StartMaximized = ReadHeaderByte(*program) == 0;
    DialogBorder = ReadHeaderByte(*program) != 0;

    ReadCountedString(*program, BookTitle);
    setWindowTitle(QString::fromLocal8Bit(BookTitle));
    ReadCountedString(*program, startPage);

    std::unique_ptr<TFileStream> spool;
    try {
        // The private temporary folder is made (and checked) by the first thing that
        // creates something in it; one that is not safe to use counts as a spool
        // file that cannot be created, and nothing in it is touched. A safe one is
        // first rid of what crashed viewers left.
        const std::string tempPath = GetTempPath();
        PrepareTempFolder(tempPath);
        SweepAbandoned(tempPath);
        SpoolFileName = CreateSpoolFile(tempPath, spoolLock);
        spool = std::make_unique<TFileStream>(SpoolFileName, TFileStream::fmOpenReadWrite);
    } catch (const EInOutError&) {
        // An empty spool file would open as an archive without entries.
        if (!SpoolFileName.empty())
            DeleteFile(SpoolFileName);
        SpoolFileName.clear();
        spoolLock.Release();
        program.reset();
        ShowMessage("Could not create temporary ZLB file!", QMessageBox::NoIcon);
        return true;
    }

    std::vector<char> buffer(static_cast<size_t>(SpoolCopyBufferSize));
    for (;;) {
        const int64_t read = program->Read(buffer.data(), SpoolCopyBufferSize);
        if (read == 0)
            break;
        const int64_t written = spool->Write(buffer.data(), read);
        if (written != read)
            break;
    }
    spool->Close();
    program->Close();
    return true;
}

void TMainForm::UnpackBook(const std::string& startPage)
{
    // Only a spool file this viewer made is opened. Without one (a refused
    // temporary folder, a spool file that could not be made, a program file that
    // could not be read) nothing in the temporary folder is looked at; the reader
    // is told what a missing spool file tells.
    if (SpoolFileName.empty())
        throw Exception("Archive file not found");
    UnpackDir = CreateUnpackDir(GetTempPath(), unpackLock);

    // Unpacking a large book takes about as long as the browser engine takes to
    // start, and the engine starts on this thread once the window is shown; so the
    // archive is unpacked beside it and the first page opened when both are done.
    pendingStartPage = startPage;
    unpacker = std::thread([this] {
        try {
            UnpackEntries();
        } catch (...) {
            unpackFailure = std::current_exception();
        }
        // Dropped by Qt if the window is gone by then; its destructor joins first.
        QMetaObject::invokeMethod(this, [this] { Guarded([this] { OpenFirstPage(); }); }, Qt::QueuedConnection);
    });
    // Only once the worker runs (its call back arrives through this thread's loop).
    firstPagePending = true;
}

void TMainForm::UnpackEntries()
{
    Archive1.OpenArchive(SpoolFileName);
    const int32_t count = Archive1.FileCount();

    // Every entry's place first: nothing at all is created when one of them would
    // land outside the unpack folder.
    std::vector<std::string> folders(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ArchiveEntry entry;
        Archive1.GetFileEntry(i, entry);
        const std::string folder = NormalizeStoredPath(StoredFolderPart(ShortStringValue(entry.StoredPath)));
        if (!IsSafeStoredFolder(folder))
            throw Exception(FormatText("File (%d) has an unsafe path", i));
        if (!IsSafeEntryName(ShortStringValue(entry.EntryName)))
            throw Exception(FormatText("File (%d) has an unsafe name", i));
        folders[static_cast<size_t>(i)] = UnpackDir + ToNativeSeparators(folder);
    }

    // Inflating and writing a large book is the longest step of the start-up, so it
    // runs in a few lanes on the spool file, lane k taking entries k, k + lanes, ...
    // in order. Each lane goes on only while its next
    // entry lies before the first failure seen, so every entry in front of the first
    // failing one is unpacked and that failure is the one reported, as if the
    // entries had been unpacked one after the other.
    const int32_t lanes = UnpackLanes(count);
    std::atomic<int32_t> firstFailure{count};
    std::vector<std::pair<int32_t, std::exception_ptr>> failures(static_cast<size_t>(lanes), {count, nullptr});
    const auto unpackLane = [&](int32_t lane) {
        int32_t i = lane;
        try {
            // Lane 0 unpacks with Archive1, which is open already; each further lane
            // opens a component of its own (one small book has no further lane).
            std::optional<TZLBArchive> own;
            TZLBArchive* archive = &Archive1;
            if (lane != 0) {
                own.emplace();
                own->OpenArchive(SpoolFileName);
                archive = &*own;
            }
            for (; i < count && i < firstFailure && !cancelUnpacking; i += lanes) {
                ForceDirectories(folders[static_cast<size_t>(i)]);   // a failure shows in ExtractFile
                archive->ExtractFile(folders[static_cast<size_t>(i)], i);
            }
        } catch (...) {
            failures[static_cast<size_t>(lane)] = {i, std::current_exception()};
            int32_t seen = firstFailure;
            while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    std::vector<int32_t> localLanes{0};   // lanes run on this thread, one after the other
    for (int32_t lane = 1; lane < lanes; ++lane) {
        try {
            helpers.emplace_back(unpackLane, lane);
        } catch (const std::system_error&) {
            localLanes.push_back(lane);   // no thread to be had: the lane still runs
        }
    }
    for (const int32_t lane : localLanes)
        unpackLane(lane);
    for (std::thread& helper : helpers)
        helper.join();

    if (cancelUnpacking) {
        // The window is closing: leave nothing behind, the spool file included.
        Archive1.CloseArchive();
        DeleteFile(SpoolFileName);
        return;
    }
    for (const auto& [index, failure] : failures)
        if (failure && index == firstFailure)
            std::rethrow_exception(failure);
    Archive1.CloseArchive();

    if (!DeleteFile(SpoolFileName))
        RaiseLastOSError("Cannot delete file \"" + SpoolFileName + "\"");
}

void TMainForm::OpenFirstPage()
{
    if (!firstPagePending)
        return;
    firstPagePending = false;
    if (unpacker.joinable())
        unpacker.join();
    if (cancelUnpacking)
        return;
    if (unpackFailure)
        std::rethrow_exception(std::exchange(unpackFailure, nullptr));

    const std::string page = UnpackDir + ToNativeSeparators(StartPageWithoutDrive(pendingStartPage));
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
    if (!unpacker.joinable())
        return;
    cancelUnpacking = true;
    unpacker.join();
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
    // A fixed dialog frame: a close box, no minimise or maximise box, and a size the
    // reader cannot drag (X11 window managers know no other way of saying so than a
    // minimum size equal to the maximum).
    const bool wasShown = isVisible();
    Qt::WindowFlags flags = windowFlags();
    flags &= ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(flags);
    setFixedSize(size());
    if (wasShown)
        show();   // changing the flags takes a window off the screen
}

void TMainForm::ShowMaximizedWindow()
{
    if (minimumSize() == maximumSize()) {
        // A window of fixed size cannot be maximised by the window manager: it takes
        // the whole work area itself and stays that size.
        if (const QScreen* area = screen()) {
            const QRect work = area->availableGeometry();
            const QSize frame = frameGeometry().size() - geometry().size();
            setFixedSize(work.size() - frame);
            move(work.topLeft());
        }
    }
    setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)) | Qt::WindowMaximized);
    show();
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
}

void TMainForm::WebBrowser1TitleChange(QObject* /*Sender*/, const QString& Text)
{
    const std::string caption = TitleCaption(BookTitle, UnpackDir, Text.toLocal8Bit().toStdString());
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
    unpackLock.Release();
}
