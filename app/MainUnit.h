#pragma once
// The viewer's main window: it applies the book's header, has the start-up
// (StartUp.h) copy and unpack the book, waits for it and shows the first page;
// the toolbar and menu commands, the title and the clean-up.
#include "app/BookImage.h"
#include "app/StartUp.h"
#include "archive/ZLIBArchive.h"
#include "platform/Streams.h"
#include "ui_MainForm.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class QTimer;

class TMainForm : public QMainWindow, public Ui::TMainForm, private TStartUpWindow
{
    Q_OBJECT

public:
    // Builds the window and runs its show handler (the whole start-up) before the
    // window is on the screen; then centres and shows it, unless the start-up
    // asked the program to end. With ahead, the show handler takes over the
    // copying and unpacking that ahead began (BeginStartUp).
    explicit TMainForm(TBookSource source, QWidget* parent = nullptr);
    TMainForm(TBookSource source, TStartUpAhead* ahead, QWidget* parent = nullptr);

    // Begins the start-up ahead of the window (TStartUpAhead::Begin).
    static std::unique_ptr<TStartUpAhead> BeginStartUp(const TBookSource& source);
    ~TMainForm() override;

    TZLBArchive Archive1;
    QTimer* Timer1 = nullptr;

    std::string BookTitle;
    std::string HomePage;
    std::string SpoolFileName;
    std::string UnpackDir;
    bool ShownOnce = false;
    bool StartMaximized = false;
    bool DialogBorder = false;

    // The start-up found no book: the program is to end without running.
    bool EndRequested() const { return endRequested; }

    // The book is copied to the spool file and unpacked by the unpacking engine
    // while the browser engine starts up on this thread; the first page is opened
    // once it is done. This waits for the unpacking and opens the page (or reports
    // the failure) now instead of from the event loop.
    void WaitForStartUp();

    void FormShow(QObject* Sender);
    void FormClose(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void BackButtonClick(QObject* Sender);
    void FwdButtonClick(QObject* Sender);
    void HomeBtnClick(QObject* Sender);
    void ReloadButtonClick(QObject* Sender);
    void Print1Click(QObject* Sender);
    void QuitBtnClick(QObject* Sender);
    void Exit1Click(QObject* Sender);
    void InfosbderdasProgramm1Click(QObject* Sender);
    void WebBrowser1TitleChange(QObject* Sender, const QString& Text);
    void Aufraeumen();

signals:
    // The window has closed and cleaned up; the program ends with it.
    void Closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void BindEvents();
    // FormShow's second half, up to the first page (OpenFirstPage).
    void UnpackBook();
    void OpenFirstPage();   // once the unpacking is done
    void StopUnpacking();
    void ApplyDialogFrame();
    void ShowMaximizedWindow();
    // Gives this window the keyboard where nobody else would (no window manager).
    void TakeKeyboardBack();
    // A window of fixed size fills the work area itself, by frame, the frame the
    // window manager reports (kept in fixedFillFrame).
    void FillWorkArea(const QMargins& frame);
    bool fillsWorkArea = false;
    QMargins fixedFillFrame;

    // The start-up's calls (TStartUpWindow).
    void ShowStartUpMessage(const std::string& text) override;
    std::string ApplyBookHeader(TFileStream& program) override;
    void StartUpFinished() override;

    TBookSource source;
    bool endRequested = false;
    std::unique_ptr<TBookStartUp> startUp;
    // Opens the first page from this thread's loop once the run has ended.
    QObject* firstPageCall = nullptr;
};

// The program's one main window; set as soon as its construction begins, so the
// start-up code running inside the constructor can reach it.
extern TMainForm* MainForm;
