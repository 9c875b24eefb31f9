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

namespace {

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

std::unique_ptr<TStartUpAhead> TMainForm::BeginStartUp(const TBookSource& source)
{
    return TStartUpAhead::Begin(source);
}

void TMainForm::AbandonAhead()
{
    if (!startUp->ahead)
        return;
    TStartUpAhead(std::move(startUp)).Abandon();
    startUp = std::make_unique<TStartUp>();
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
