#include "MainUnit.h"

#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/qt/Application.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/MenuSeparator.h"
#include "ui/WindowCaption.h"
#include "ui/WindowFrame.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"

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

#include <functional>
#include <memory>
#include <utility>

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
      startUp(std::make_unique<TBookStartUp>(ahead))
{
    MainForm = this;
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
    // The menu bar's keys, and every modal window of the program that closes.
    qApp->installEventFilter(this);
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
    // The start-up's message boxes, if any, went before the window came up; it
    // takes the keyboard once it is on the screen.
    QTimer::singleShot(0, this, [this] { TakeKeyboardBack(); });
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

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    // The menu bar holds the keyboard while the reader works its menus and, once
    // Escape ends that, gives it back to the widget that had it. A menu opened
    // with a click while the window was not active (without a window manager
    // nobody activates a clicked window) finds no such widget, and the menu bar
    // would keep the keyboard and swallow every further Escape: the page takes
    // it then.
    if (watched == MainMenu1 && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        QTimer::singleShot(0, this, [this] {
            if (MainMenu1->hasFocus() && QApplication::activePopupWidget() == nullptr)
                WebBrowser1->setFocus(Qt::OtherFocusReason);
        });
    // Without a window manager nobody gives the keyboard back to this window when
    // a box or dialog goes away (a start-up message, a page's alert(), the print
    // dialog): the X server drops the focus to the screen, and the keys reach the
    // book only while the pointer is over it.
    // Qt remakes this window's native window when the page view first joins it
    // (a start-up that opened no page before the window came up): the new one
    // has not got the keyboard either.
    if (watched == this && event->type() == QEvent::WinIdChange && isVisible())
        QTimer::singleShot(0, this, [this] { TakeKeyboardBack(); });
    if (event->type() == QEvent::Hide && watched != this && watched->isWidgetType()) {
        const auto* gone = static_cast<QWidget*>(watched);
        if (gone->isWindow() && gone->isModal())
            QTimer::singleShot(0, this, [this] { TakeKeyboardBack(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::TakeKeyboardBack()
{
    if (isVisible() && !isActiveWindow() && QApplication::activeModalWidget() == nullptr
        && ui::X11Connection() != nullptr && !ui::WindowManagerRunning())
        ui::TakeInputFocus(this);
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
    if (!startUp->SpoolBook(source, *this)) {
        ShowMessage("There is no HTML project baled with this EXE file!", QMessageBox::Critical);
        endRequested = true;
        return;
    }
    SpoolFileName = startUp->SpoolFileName();
    UnpackBook();
}

void TMainForm::ShowStartUpMessage(const std::string& text)
{
    ShowMessage(text, QMessageBox::NoIcon);
}

std::string TMainForm::ApplyBookHeader(TFileStream& program)
{
    // Each flag takes effect as soon as it is read, so a header cut short leaves the
    // ones before the cut applied.
    const auto shown = [&] { return book::ReadHeaderByte(program) != 0; };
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

    // The header's size is applied unchanged, also one smaller than the menu, the
    // toolbar and the status bar take together (the page then gets what is left,
    // down to nothing): the strips' own minimum would otherwise enlarge it.
    setMinimumSize(1, 1);
    resize(book::ReadHeaderInt32(program), height());
    resize(width(), book::ReadHeaderInt32(program));
    StartMaximized = book::ReadHeaderByte(program) == 0;
    DialogBorder = book::ReadHeaderByte(program) != 0;

    ReadCountedString(program, BookTitle);
    setWindowTitle(QString::fromLocal8Bit(BookTitle));
    std::string startPage;
    ReadCountedString(program, startPage);
    return startPage;
}

void TMainForm::UnpackBook()
{
    // Set before anything is unpacked, so that the clean-up removes what a failed
    // start-up unpacked.
    UnpackDir = startUp->MakeUnpackDir();
    WebBrowser1->ConfineTo(UnpackDir);
    // The page is opened from this thread's loop, ahead of the events already
    // waiting there (the browser engine's own start keeps the loop busy); the
    // call goes with the window, whose destructor waits for the engine first.
    firstPageCall = new TLoopCall(this, [this] { Guarded([this] { OpenFirstPage(); }); });
    if (startUp->StartRun(*this, &Archive1))
        OpenFirstPage();
}

void TMainForm::StartUpFinished()
{
    QCoreApplication::postEvent(firstPageCall, new QEvent(TLoopCall::Type), Qt::HighEventPriority);
}

std::unique_ptr<TStartUpAhead> TMainForm::BeginStartUp(const TBookSource& source)
{
    return TStartUpAhead::Begin(source);
}

void TMainForm::OpenFirstPage()
{
    const std::string page = startUp->FirstPage();
    if (page.empty())
        return;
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
    startUp->Stop();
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
    startUp->UnpackDirRemoved();
}
