#pragma once
// The viewer's main window: the book's start-up (header, spool file, unpacking,
// first page), the toolbar and menu commands, the title and the clean-up.
#include "app/BookImage.h"
#include "archive/ZLIBArchive.h"
#include "platform/Streams.h"
#include "ui_MainForm.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class QTimer;

// Where the book comes from. The program hands in its own file and records; the
// window tests hand in a book file they made and records pointing into it.
struct TBookSource {
    std::string ProgramFile;
    BookRecord Locator{};
    BookRecord Marker{};
};
TBookSource RunningProgramBook();

class TStartUpAhead;

class TMainForm : public QMainWindow, public Ui::TMainForm
{
    Q_OBJECT

public:
    // Builds the window and runs its show handler (the whole start-up) before the
    // window is on the screen; then centres and shows it, unless the start-up
    // asked the program to end. With ahead, the show handler takes over the
    // copying and unpacking that ahead began (BeginStartUp).
    explicit TMainForm(TBookSource source, QWidget* parent = nullptr);
    TMainForm(TBookSource source, TStartUpAhead* ahead, QWidget* parent = nullptr);

    // Begins the start-up's copying and unpacking of source's book before Qt and
    // the window are made: the spool file and the unpack folder are made and the
    // book copied, verified and unpacked (by a child process where the program
    // can still fork one, else on threads of its own: StartUnpacking) while the
    // program connects to the display and builds its window. Only what the show
    // handler would do without a single failure is begun: an unattached viewer,
    // a header that cannot be read, a temporary folder, spool file or unpack
    // folder that cannot be had leave nothing begun and nothing made (null), and
    // the show handler then meets and reports the failure itself. What goes
    // wrong once the copy has begun is reported by the window, as without this.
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
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void BindEvents();
    // FormShow's halves. The first returns false when the program is to end; it
    // leaves the program file and the spool file open for the copy, which the
    // second half hands to the unpacking engine.
    bool SpoolBook(std::string& startPage, std::unique_ptr<TFileStream>& program, std::unique_ptr<TFileStream>& spool);
    void UnpackBook(const std::string& startPage, std::unique_ptr<TFileStream> program,
                    std::unique_ptr<TFileStream> spool);
    void OpenFirstPage();   // once the unpacking is done
    void StopUnpacking();
    void ApplyDialogFrame();
    void ShowMaximizedWindow();
    // A window of fixed size fills the work area itself, by frame, the frame the
    // window manager reports (kept in fixedFillFrame).
    void FillWorkArea(const QMargins& frame);
    bool fillsWorkArea = false;
    QMargins fixedFillFrame;

    // What the start-up keeps while the book is copied and unpacked (MainUnit.cpp).
    struct TStartUp;
    // Starts the engine on the copy and the unpacking for startUp.
    static void StartUnpacking(TStartUp& startUp, const std::string& spoolFile, const std::string& unpackDir,
                               std::unique_ptr<TFileStream> program, std::unique_ptr<TFileStream> spool,
                               TZLBArchive* registry);
    // Gives up a start-up begun ahead that this window does not take over.
    void AbandonAhead();

    TBookSource source;
    bool endRequested = false;
    std::unique_ptr<TStartUp> startUp;
    friend class TStartUpAhead;
};

// A start-up begun ahead of the window (TMainForm::BeginStartUp). Until a window
// takes it over, ending it (or Abandon) stops the copying and unpacking and
// removes the spool file and the unpack folder.
class TStartUpAhead {
public:
    ~TStartUpAhead();
    TStartUpAhead(const TStartUpAhead&) = delete;
    TStartUpAhead& operator=(const TStartUpAhead&) = delete;
    // Also from a program that is about to end at once (no display after all).
    void Abandon();
    // A small book waits with its first write until the program has made its
    // application object (or a window takes the start-up over): see
    // StartUnpacking.
    void LetWritesBegin();
    const std::string& SpoolFileName() const;
    const std::string& UnpackDir() const;

private:
    friend class TMainForm;
    explicit TStartUpAhead(std::unique_ptr<TMainForm::TStartUp> begun);
    std::unique_ptr<TMainForm::TStartUp> startUp;
};

// The program's one main window; set as soon as its construction begins, so the
// start-up code running inside the constructor can reach it.
extern TMainForm* MainForm;
