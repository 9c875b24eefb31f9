// The main window started on books the tests make: what the header shows and
// hides, the toolbar, size and place, Escape, every start-up failure the reader
// sees, the unpacked book, the commands, the timer, the title and the clean-up.
#include "BookFixture.h"

#include "app/MainUnit.h"
#include "app/MainUnitCore.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/TempFolder.h"
#include "platform/qt/Application.h"
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"

#include <QApplication>
#include <QDir>
#include <QPrintDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts real TMainForm windows on book files written for the purpose and compares the window, the
// folders on disk and the message boxes asked for with what is expected. init gives each test its
// own work folder and points TMPDIR into it, so that a listing of tempPath shows what the viewer
// has left behind. Start returns once start-up is done, but the page may still be loading and the
// timer still waiting, so tests about pages wait further for load, caption or timer. A hook
// installed once collects the message boxes in messages. main sets the environment before the
// application object exists.
const char* const AppTitle = "LANTERN PAGE-Leafbinder 2.0";

// Hidden entries are listed too, so a leftover dot file is also found, and sorting by name lets
// whole lists be compared. A folder that does not exist gives an empty list as well, so an empty
// result does not prove that the folder is there.
QStringList Entries(const std::string& folder)
{
    return QDir(QString::fromLocal8Bit(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                                         QDir::Name);
}

// x of a toolbar button in the toolbar strip.
int ToolbarX(TMainForm* form, QWidget* button)
{
    // mapTo adds up the offsets of all widgets in between, so the result is right even when the
    // button sits in a nested panel. Panel1 has to be an ancestor of the button.
    return button->mapTo(form->Panel1, QPoint(0, 0)).x();
}

} // namespace

// One object serves all tests: initTestCase runs once, init and cleanup around every test and
// every data row. The form is declared last and so destroyed first, before the folder it works in.
class TMainFormTest : public QObject
{
    Q_OBJECT

    QString testRoot;   // where each test's folder is made; TMPDIR itself moves per test
    // Destroying it deletes the folder with everything in it, the book and the temporary files
    // included.
    std::unique_ptr<QTemporaryDir> work;
    std::string tempPath;   // the private temporary folder the viewer uses
    std::vector<TMessageBoxRequest> messages;
    std::unique_ptr<TMainForm> form;

    // The book lies beside the tmp folder and not in it, so it does not show up in listings of the
    // temporary folder.
    std::string BookPath() const { return work->filePath(QStringLiteral("book")).toStdString(); }

    // The form belongs to this object; the returned pointer is good until cleanup or the next
    // Start. Since start-up has been waited for, its messages and files can be checked straight
    // away.
    TMainForm* Start(const TBookSource& source)
    {
        form = std::make_unique<TMainForm>(source);
        form->WaitForStartUp();
        return form.get();
    }
    TMainForm* StartSample(const BookHeader& header = SampleHeader())
    {
        return Start(WriteBook(BookPath(), header, SampleEntries()));
    }
    // Events keep being handled during the wait. A timeout only returns false, so the caller has
    // to wrap the call in QVERIFY.
    bool WaitForCaption(const QString& caption, int ms = 20000)
    {
        return QTest::qWaitFor([&] { return form->windowTitle() == caption; }, ms);
    }
    // Both conditions are needed: the address can change before the load ends, and a page that is
    // not loading may still be the previous one. Only the file name is compared, so a reload of
    // the page already shown cannot be told apart this way.
    bool WaitForLoad(const QString& file, int ms = 20000)
    {
        return QTest::qWaitFor(
            [&] { return form->WebBrowser1->url().fileName() == file && !form->WebBrowser1->page()->isLoading(); },
            ms);
    }
    // Comparing the whole list shows that the expected messages came in the right order and that
    // there were no others.
    QStringList MessageTexts() const
    {
        QStringList texts;
        for (const auto& m : messages)
            texts << m.Text;
        return texts;
    }

private slots:
    void initTestCase()
    {
        // The hook keeps a pointer to this object, which therefore has to outlive every form that
        // might ask for a message box.
        SetMessageBoxHook([this](const TMessageBoxRequest& request) { messages.push_back(request); });
        // Read before init changes TMPDIR for the first time. Taken later, it would name a folder
        // inside the previous test's work folder, which is gone by then.
        testRoot = QDir::tempPath();
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>(testRoot + QStringLiteral("/window-test-XXXXXX"));
        QVERIFY(work->isValid());
        const QString tmp = work->filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(tmp));
        ::setenv("TMPDIR", tmp.toLocal8Bit().constData(), 1);
        // TMPDIR must already be set here. The call only names the folder: noBook expects tmp to
        // be still empty after start-up. The path ends in a slash, so names are simply appended.
        tempPath = GetTempPath();
        messages.clear();
        // The application title belongs to the process and changes with every page title. Without
        // this reset, message captions would depend on the test that ran before.
        SetApplicationTitle(AppTitle);
    }

    void cleanup()
    {
        // The form goes first, as its own clean-up may still need the folder that is deleted next.
        form.reset();
        work.reset();
    }

    // ---- What the header shows ---------------------------------------------

    void flags_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::newRow("all on") << QByteArray("\1\1\1\1\1\1\1\1\1\1", 10);
        // The length is given because a plain string would end at the first zero byte. All rows
        // need ten bytes, one for each flag.
        QTest::newRow("all off") << QByteArray(10, '\0');
        // Any value other than 0 means on; 255 must not be taken for a negative number or an
        // error.
        QTest::newRow("2 and 255 count as on") << QByteArray("\2\xff\2\xff\2\xff\2\xff\2\xff", 10);
        // The names stand in the order of the flags, so that the index serves for both. off = 3
        // clears the fourth byte and names the row "only quit-item off".
        const char* names[] = {"statusbar", "toolbar", "print", "quit-item", "about",
                               "back", "forward", "home", "reload", "quit-button"};
        for (int off = 0; off < BookFlagCount; ++off) {
            QByteArray flags(10, '\1');
            flags[off] = '\0';
            QTest::newRow((std::string("only ") + names[off] + " off").c_str()) << flags;
        }
        QTest::newRow("print on, quit item off") << QByteArray("\1\1\1\0\1\1\1\1\1\1", 10);
        QTest::newRow("toolbar off hides shown buttons") << QByteArray("\1\0\1\1\1\1\1\1\1\1", 10);
    }

    void flags()
    {
        QFETCH(QByteArray, flags);
        BookHeader header = SampleHeader();
        for (int i = 0; i < BookFlagCount; ++i)
            header.Flags[i] = static_cast<uint8_t>(flags[i]);
        TMainForm* f = StartSample(header);
        QVERIFY(messages.empty());
        // Reads the row's bytes and not the form, so the expectation is independent of what the
        // viewer made of the header.
        const auto on = [&](int flag) { return flags[flag] != 0; };

        QCOMPARE(f->StatusBar1->isVisible(), on(ShowStatusBar));
        QCOMPARE(f->Panel1->isVisible(), on(ShowToolbar));
        QCOMPARE(f->Print1->isVisible(), on(ShowPrint));
        QCOMPARE(f->Exit1->isVisible(), on(ShowQuitItem));
        // The File menu disappears only when both of these items are hidden; one of them is enough
        // to keep it.
        QCOMPARE(f->File1->menuAction()->isVisible(), on(ShowPrint) || on(ShowQuitItem));
        QVERIFY(f->N1->isVisible());
        QCOMPARE(f->About1->menuAction()->isVisible(), on(ShowAbout));
        QCOMPARE(f->InfosbderdasProgramm1->isVisible(), on(ShowAbout));
        // The order has to follow the flags from ShowBack onwards, because ShowBack + b is used as
        // the flag of buttons[b].
        QWidget* buttons[] = {f->BackButton, f->FwdButton, f->HomeBtn, f->ReloadButton, f->QuitBtn};
        for (int b = 0; b < 5; ++b) {
            // isHidden tells the button's own state, while isVisible also depends on the toolbar
            // around it. With the toolbar off and the button on, the button is neither hidden nor
            // visible, which is why both are checked.
            QCOMPARE(!buttons[b]->isHidden(), on(ShowBack + b));
            QCOMPARE(buttons[b]->isVisible(), on(ShowBack + b) && on(ShowToolbar));
        }
    }

    void toolbarPacking_data()
    {
        QTest::addColumn<QByteArray>("buttonFlags");   // Back, Forward, Home, Reload, Quit
        QTest::addColumn<QList<int>>("xs");            // x of each shown button, in order
        QTest::newRow("all shown") << QByteArray("\1\1\1\1\1", 5) << QList<int>{4, 87, 172, 269, 366};
        // Shown buttons close up to the left. In the full row the next button starts 83 after
        // Back, 85 after Forward and 97 after Home or Reload. With Back and Home gone, Forward
        // moves to 4, Reload to 4 + 85 = 89 and Quit to 89 + 97 = 186.
        QTest::newRow("back and home hidden") << QByteArray("\0\1\0\1\1", 5) << QList<int>{4, 89, 186};
        QTest::newRow("only quit") << QByteArray("\0\0\0\0\1", 5) << QList<int>{4};
        QTest::newRow("none") << QByteArray(5, '\0') << QList<int>{};
    }

    void toolbarPacking()
    {
        QFETCH(QByteArray, buttonFlags);
        QFETCH(QList<int>, xs);
        BookHeader header = SampleHeader();
        for (int b = 0; b < 5; ++b)
            header.Flags[ShowBack + b] = static_cast<uint8_t>(buttonFlags[b]);
        TMainForm* f = StartSample(header);
        // The buttons have their final places only once the window is exposed and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(f));
        QList<int> seen;
        // The casts give the braced list a single element type. The buttons are listed from left
        // to right, so the result also shows their order.
        for (QWidget* button : {static_cast<QWidget*>(f->BackButton), static_cast<QWidget*>(f->FwdButton),
                                static_cast<QWidget*>(f->HomeBtn), static_cast<QWidget*>(f->ReloadButton),
                                static_cast<QWidget*>(f->QuitBtn)})
            if (button->isVisible())
                seen << ToolbarX(f, button);
        QCOMPARE(seen, xs);
        // The strip itself stays, 25 px high, even with no button in it.
        QVERIFY(f->Panel1->isVisible());
        QCOMPARE(f->Panel1->height(), 25);
        QCOMPARE(f->Panel7->height(), 41);
        QCOMPARE(f->StatusBar1->height(), 19);
        QCOMPARE(f->Label1->text(), QString());
    }

    // ---- Caption, size, place ----------------------------------------------

    void captionSizeAndPlace_data()
    {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QSize>("size");
        QTest::newRow("even") << QByteArray("My Book") << QSize(600, 400);
        QTest::newRow("odd difference rounds toward zero") << QByteArray("Odd") << QSize(601, 403);
        // The difference to the desktop is expected to be negative here, and the window then
        // starts at 0 instead of off the screen.
        QTest::newRow("larger than the desktop") << QByteArray("Huge") << QSize(5000, 4000);
        // An empty title must give an empty caption, not the product's title.
        QTest::newRow("empty title") << QByteArray() << QSize(541, 332);
    }

    void captionSizeAndPlace()
    {
        QFETCH(QByteArray, title);
        QFETCH(QSize, size);
        BookHeader header = SampleHeader();
        header.BookTitle = title.toStdString();
        header.WindowWidth = size.width();
        header.WindowHeight = size.height();
        TMainForm* f = StartSample(header);
        QCOMPARE(f->windowTitle(), QString::fromLatin1(title));
        QCOMPARE(f->BookTitle, title.toStdString());
        QCOMPARE(f->size(), size);
        const QSize desktop = VirtualDesktopSize();
        // The expectation is worked out from the real desktop, whose size differs between
        // machines. Integer division cuts towards zero, just as the viewer has to.
        const int x = (desktop.width() - size.width()) / 2;
        const int y = (desktop.height() - size.height()) / 2;
        QCOMPARE(f->pos(), QPoint(std::max(x, 0), std::max(y, 0)));
        QVERIFY(f->isVisible());
    }

    void desktopCenterArithmetic()
    {
        // (800 - 601) / 2 is 99.5 and (600 - 403) / 2 is 98.5; both are cut, to 99 and 98.
        QCOMPARE(DesktopCenterPosition({800, 600}, {601, 403}), QPoint(99, 98));
        // One pixel too wide gives -1 / 2, which is 0 when cut towards zero. Rounding down would
        // give -1 and push the window off the screen.
        QCOMPARE(DesktopCenterPosition({800, 600}, {801, 600}), QPoint(0, 0));
        QCOMPARE(DesktopCenterPosition({1920, 1080}, {541, 332}), QPoint(689, 374));
    }

    // ---- Escape ------------------------------------------------------------

    void escape_data()
    {
        QTest::addColumn<int>("hiddenFlag");   // -1: none hidden
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("plain Escape") << -1 << int(Qt::NoModifier) << true;
        QTest::newRow("with Shift") << -1 << int(Qt::ShiftModifier) << false;
        QTest::newRow("with Ctrl") << -1 << int(Qt::ControlModifier) << false;
        QTest::newRow("quit button hidden") << int(ShowQuitButton) << int(Qt::NoModifier) << false;
        QTest::newRow("toolbar hidden") << int(ShowToolbar) << int(Qt::NoModifier) << false;
    }

    void escape()
    {
        QFETCH(int, hiddenFlag);
        QFETCH(int, modifiers);
        QFETCH(bool, closes);
        BookHeader header = SampleHeader();
        // -1 stands for a header left as it is; any other value is the index of the flag to clear.
        if (hiddenFlag >= 0)
            header.Flags[hiddenFlag] = 0;
        TMainForm* f = StartSample(header);
        QSignalSpy closed(f, &TMainForm::Closed);
        // A focused button does not take Escape; it reaches the window.
        f->BackButton->setFocus();
        QTest::keyClick(f->BackButton, Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
        // The key is handled within keyClick, so no waiting is needed before the count is read.
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QCOMPARE(f->isVisible(), !closes);
        if (!closes) {
            // Quit in the menu still closes the window.
            f->Exit1->trigger();
            QCOMPARE(closed.count(), 1);
        }
        QVERIFY(f->UnpackDir.empty());
        // Holds in every row, since a window that ignored Escape has been closed through the menu
        // by now.
        QVERIFY(Entries(tempPath).isEmpty());
    }

    void escapeFromThePage()
    {
        TMainForm* f = StartSample();
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Contents")));
        QSignalSpy closed(f, &TMainForm::Closed);
        // The web view passes its focus on to an inner widget, and that is where the keys have to
        // go to reach the page. The view itself is used only when there is no such widget.
        QWidget* page = f->WebBrowser1->focusProxy() ? f->WebBrowser1->focusProxy() : f->WebBrowser1;
        page->setFocus();
        QTest::keyClick(page, Qt::Key_Escape);
        // The page gets to see the key first, so the window closes some time after keyClick has
        // returned.
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    }

    // ---- Start-up failures -------------------------------------------------

    void noBook()
    {
        TMainForm* f = Start(UnattachedBook(BookPath()));
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0].Caption, QStringLiteral("Error"));
        QCOMPARE(messages[0].Text, QStringLiteral("There is no HTML project baled with this EXE file!"));
        QCOMPARE(messages[0].Icon, QMessageBox::Critical);
        QVERIFY(f->EndRequested());
        QVERIFY(!f->isVisible());
        // The listing is taken one level above tempPath, so it also shows that not even the
        // private folder was made.
        QVERIFY(Entries(work->filePath(QStringLiteral("tmp")).toStdString()).isEmpty());
    }

    void programFileCannotBeOpened()
    {
        TBookSource source = WriteBook(BookPath(), SampleHeader(), SampleEntries());
        // The book itself is written properly and only the path is wrong, so this is a different
        // failure from a program without a book: two messages come, and the window stays.
        source.ProgramFile += ".missing";
        TMainForm* f = Start(source);
        QCOMPARE(MessageTexts(), (QStringList{"Could not open EXE file!", "Archive file not found."}));
        QCOMPARE(messages[0].Caption, QStringLiteral("Error"));
        QCOMPARE(messages[0].Icon, QMessageBox::NoIcon);
        QCOMPARE(messages[1].Caption, QString::fromLatin1(AppTitle));
        QCOMPARE(messages[1].Icon, QMessageBox::Critical);
        // The window comes up as designed, without a page.
        QVERIFY(f->isVisible());
        QVERIFY(!f->EndRequested());
        // The header was never read, so caption and size are still those of the design.
        QCOMPARE(f->windowTitle(), QString::fromUtf8(ProductTitle));
        QCOMPARE(f->size(), QSize(541, 332));
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    void spoolFileCannotBeCreated_data()
    {
        QTest::addColumn<bool>("unsafeFolder");
        QTest::newRow("a folder named tf0.zlb") << false;
        QTest::newRow("a temporary folder others may write to") << true;
    }

    void spoolFileCannotBeCreated()
    {
        QFETCH(bool, unsafeFolder);
        // A folder in the place of the spool file keeps a file of that name from being created.
        // The call also makes tempPath itself, which does not exist yet.
        QVERIFY(ForceDirectories(tempPath + "tf0.zlb"));
        // The mode lets everyone write to the folder. The messages and the outcome must be the
        // same as in the other row.
        if (unsafeFolder)
            QCOMPARE(::chmod(tempPath.c_str(), 0777), 0);
        TMainForm* f = StartSample();
        QCOMPARE(MessageTexts(), (QStringList{"Could not create temporary ZLB file!", "Archive file not found."}));
        QCOMPARE(messages[0].Caption, QStringLiteral("Error"));
        QCOMPARE(messages[0].Icon, QMessageBox::NoIcon);
        QCOMPARE(messages[1].Caption, QString::fromLatin1(AppTitle));
        // The header was applied before the spool file was needed.
        QCOMPARE(f->windowTitle(), QStringLiteral("My Book"));
        QCOMPARE(f->size(), QSize(600, 400));
        QCOMPARE(f->SpoolFileName, tempPath + "tf0.zlb");
        // No unpack folder was started, and the folder that stood in the way was not removed.
        QCOMPARE(Entries(tempPath), QStringList{"tf0.zlb"});
        QVERIFY(!f->Timer1->isActive());
    }

    void headerCutShort()
    {
        BookHeader header = SampleHeader();
        header.Flags = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Three flag bytes survive: the status bar, the toolbar and Print are hidden,
        // Quit in the menu keeps its design state.
        TMainForm* f = Start(WriteBook(BookPath(), header, SampleEntries(), 3));
        QCOMPARE(MessageTexts(), QStringList{QString::fromStdString(StandardErrorText(SysErrorMessage(ErrReadBeyondEnd)))});
        QCOMPARE(messages[0].Caption, QString::fromLatin1(AppTitle));
        QCOMPARE(messages[0].Icon, QMessageBox::Critical);
        QVERIFY(f->StatusBar1->isHidden());
        QVERIFY(f->Panel1->isHidden());
        QVERIFY(!f->Print1->isVisible());
        QVERIFY(f->Exit1->isVisible());
        QVERIFY(f->isVisible());
        // The damage is found while reading the header, before a spool file is made.
        QVERIFY(!FileExists(tempPath + "tf0.zlb"));
        QVERIFY(f->UnpackDir.empty());
    }

    void countedStringPastTheEnd()
    {
        BookHeader header = SampleHeader();
        header.BookTitle = "A title that is cut";
        TMainForm* f = Start(WriteBook(BookPath(), header, {}, 20 + 4 + 5));
        QCOMPARE(MessageTexts(), QStringList{QString::fromStdString(StandardErrorText(SysErrorMessage(ErrReadBeyondEnd)))});
        // The cut falls inside the title. The size comes before it in the book and is applied,
        // while the incomplete title is dropped whole and not shown in part.
        QCOMPARE(f->windowTitle(), QString::fromUtf8(ProductTitle));
        QCOMPARE(f->size(), QSize(600, 400));
    }

    // ---- Unpacking ---------------------------------------------------------

    void unpackedBook()
    {
        TMainForm* f = StartSample();
        QVERIFY(MessageTexts().isEmpty());
        QCOMPARE(f->UnpackDir, tempPath + "td0/");
        QCOMPARE(f->HomePage, tempPath + "td0/index.html");
        // Start-up ends with the timer still waiting, so these checks see the window before the
        // timer has acted.
        QVERIFY(f->Timer1->isActive());
        // The spool copy is deleted after unpacking, though SpoolFileName still holds its path.
        QVERIFY(!FileExists(f->SpoolFileName));
        QCOMPARE(Entries(tempPath), QStringList{"td0"});
        for (const TBookEntry& entry : SampleEntries()) {
            // The stored path uses backslashes and is converted in the same two steps as elsewhere
            // in these tests to find the file on disk.
            const std::string folder = ToNativeSeparators(NormalizeStoredPath(entry.StoredPath));
            QCOMPARE(ReadWholeFile(f->UnpackDir + folder + entry.Name), entry.Content);
        }
        QCOMPARE(Entries(f->UnpackDir), (QStringList{"index.html", "pages"}));
        QCOMPARE(Entries(f->UnpackDir + "pages"), (QStringList{"img", "second.html", "untitled.html"}));

        // A later show event does nothing: no second spool file, no second folder.
        f->hide();
        // The hide before it is needed: showing a window that is already visible would send no
        // show event.
        f->show();
        QCOMPARE(Entries(tempPath), QStringList{"td0"});
        QVERIFY(MessageTexts().isEmpty());
    }

    void unpackFolderNumbering()
    {
        QVERIFY(ForceDirectories(tempPath + "td0"));
        QVERIFY(ForceDirectories(tempPath + "td1"));
        TMainForm* f = StartSample();
        // The first free number is taken: td0 and td1 exist, so it is td2. Existing folders are
        // not reused.
        QCOMPARE(f->UnpackDir, tempPath + "td2/");
        QVERIFY(FileExists(tempPath + "td2/index.html"));
    }

    void unsafeEntries_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("storedPath");
        QTest::addColumn<QString>("message");
        // From td0 this path leads two levels up, past tempPath, and would end in tmp/evil.
        QTest::newRow("folder climbing out") << QByteArray("x.html") << QByteArray("\\..\\..\\evil\\")
                                             << "File (0) has an unsafe path.";
        QTest::newRow("parent as the first folder") << QByteArray("x.html") << QByteArray("x..\\evil\\")
                                                    << "File (0) has an unsafe path.";
        // Here the folder is harmless and the name does the climbing: from td0 it would end at
        // tmp/evil.html. Names therefore need a check of their own.
        QTest::newRow("name with a slash") << QByteArray("../../evil.html") << QByteArray("\\")
                                           << "File (0) has an unsafe name.";
        QTest::newRow("name is the parent") << QByteArray("..") << QByteArray("\\pages\\")
                                            << "File (0) has an unsafe name.";
    }

    void unsafeEntries()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, storedPath);
        QFETCH(QString, message);
        std::vector<TBookEntry> entries = SampleEntries();
        // Put in front of the good entries, the bad one has index 0, the number in the message. It
        // also shows that the good ones behind it are no longer unpacked.
        entries.insert(entries.begin(), {name.toStdString(), storedPath.toStdString(), "evil"});
        TMainForm* f = Start(WriteBook(BookPath(), SampleHeader(), entries));
        QCOMPARE(MessageTexts(), QStringList{message});
        QCOMPARE(messages[0].Caption, QString::fromLatin1(AppTitle));
        // Nothing was made for it, nor for anything behind it.
        QVERIFY(!DirectoryExists(f->UnpackDir));
        // tmp is where both climbing entries would have landed, so it may hold nothing but the
        // private folder.
        QCOMPARE(Entries(work->filePath(QStringLiteral("tmp")).toStdString()), QStringList{QDir(QString::fromStdString(tempPath)).dirName()});
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    // ---- Commands ----------------------------------------------------------

    void commandsMoveTheBrowser()
    {
        TMainForm* f = StartSample();
        // The timer opens the home page when it fires. If it were still waiting, it could pull the
        // browser back in the middle of the steps below and change the history.
        QTRY_VERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // Nothing to go back or forward to: nothing happens, nothing is said.
        {
            QSignalSpy started(f->WebBrowser1, &QWebEngineView::loadStarted);
            f->BackButton->click();
            f->FwdButton->click();
            // Loads start asynchronously, so a wrong one needs time to show itself.
            QTest::qWait(300);
            QCOMPARE(started.count(), 0);
        }

        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        f->BackButton->click();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        f->FwdButton->click();
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        f->HomeBtn->click();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // WaitForLoad compares only the file name; this makes sure that it is the file in the
        // unpack folder.
        QCOMPARE(f->WebBrowser1->url(), QUrl::fromLocalFile(QString::fromStdString(f->HomePage)));

        // A reload leaves the address as it was, so only the start of a load can prove it. The spy
        // has to be there before the click.
        QSignalSpy started(f->WebBrowser1, &QWebEngineView::loadStarted);
        f->ReloadButton->click();
        QVERIFY(started.wait(10000));
        QVERIFY(MessageTexts().isEmpty());
    }

    void commandsWithoutAPageStaySilent()
    {
        TBookSource source = WriteBook(BookPath(), SampleHeader(), SampleEntries());
        source.ProgramFile += ".missing";
        TMainForm* f = Start(source);
        // Drops the two messages of the failed start, so that the final check sees only what the
        // commands cause.
        messages.clear();
        for (QPushButton* b : {f->BackButton, f->FwdButton, f->HomeBtn, f->ReloadButton})
            b->click();
        f->Print1->trigger();   // no page to print: no dialog, no message
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(MessageTexts().isEmpty());
        QVERIFY(f->isVisible());
    }

    void printShowsTheDialogAndACancelIsSilent()
    {
        TMainForm* f = StartSample();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        QString dialogSeen;
        // Polls from inside the dialog's own loop; dies with this scope, so a dialog
        // that never opens fails the test instead of firing into the next one.
        QTimer probe;
        probe.setInterval(20);
        connect(&probe, &QTimer::timeout, this, [&] {
            if (auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
                // The class name is noted before reject, which ends the dialog's loop and lets the
                // trigger below return.
                dialogSeen = dialog->metaObject()->className();
                dialog->reject();
            }
        });
        probe.start();
        f->Print1->trigger();
        // An empty string here means that the probe never saw a print dialog.
        QCOMPARE(dialogSeen, QStringLiteral("QPrintDialog"));
        QVERIFY(MessageTexts().isEmpty());
        QVERIFY(f->isVisible());
    }

    // ---- The timer ---------------------------------------------------------

    void timerOrder_data()
    {
        QTest::addColumn<bool>("keepSize");
        QTest::addColumn<bool>("dialogBorder");
        // The row names tell what the timer should do, and keepSize works in reverse: false means
        // that the window gets maximised.
        QTest::newRow("both") << false << true;
        QTest::newRow("neither") << true << false;
        QTest::newRow("maximised only") << false << false;
        QTest::newRow("frame only") << true << true;
    }

    void timerOrder()
    {
        QFETCH(bool, keepSize);
        QFETCH(bool, dialogBorder);
        BookHeader header = SampleHeader();
        header.KeepWindowSize = keepSize ? 1 : 0;
        header.DialogBorder = dialogBorder ? 1 : 0;
        TMainForm* f = StartSample(header);
        // Start-up left the timer waiting; hold it back and let it run under watch.
        QVERIFY(f->Timer1->isActive());
        QCOMPARE(f->Timer1->interval(), 100);
        QVERIFY(f->Timer1->isSingleShot());
        // Done before any further wait, as the timer would fire after 100 ms of event handling. It
        // is started again once the observers are in place.
        f->Timer1->stop();
        QCOMPARE(f->StartMaximized, !keepSize);
        QCOMPARE(f->DialogBorder, dialogBorder);
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // The first page has loaded without the timer. Moving to another one makes the timer's
        // return to the home page visible and gives the record a page name to tell before from
        // after.
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));

        QStringList effects;
        const auto noMaxBox = [f] { return !(f->windowFlags() & Qt::WindowMaximizeButtonHint); };
        // Being a local class it cannot have signals or slots, so it passes events on through a
        // function object. eventFilter returns false, so the form still receives every event.
        struct Watch : QObject {
            std::function<void()> onState;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::WindowStateChange && onState)
                    onState();
                return false;
            }
        } watch;
        // Each effect notes what had happened before it.
        const auto state = [&] {
            QString seen;
            if (noMaxBox())
                seen += QStringLiteral(" framed");
            if (f->isMaximized())
                seen += QStringLiteral(" maximised");
            return seen;
        };
        watch.onState = [&] {
            // State changes that do not leave the window maximised are not noted. The page name
            // shows that maximising came before the navigation.
            if (f->isMaximized())
                effects << "maximised:" + state() + " on " + f->WebBrowser1->url().fileName();
        };
        f->installEventFilter(&watch);
        connect(f->WebBrowser1, &QWebEngineView::loadStarted, this, [&] { effects << "navigated:" + state(); });
        // Taken before the timer starts, to show that it was the timer that removed the maximise
        // box.
        const bool maxBoxBefore = !noMaxBox();
        f->Timer1->start();
        // Navigation is the last of the effects, so once it is noted the list is complete.
        QTRY_VERIFY_WITH_TIMEOUT(!effects.filter("navigated").isEmpty(), 10000);
        f->removeEventFilter(&watch);

        const QString frame = dialogBorder ? QStringLiteral(" framed") : QString();
        QStringList expected;
        if (!keepSize)
            expected << "maximised:" + frame + " maximised on second.html";
        // For the row "both" the list is "maximised: framed maximised on second.html", then
        // "navigated: framed maximised". That fixes the order: frame, maximise, navigate. For
        // "neither" only "navigated:" is left.
        expected << "navigated:" + frame + (keepSize ? "" : " maximised");
        QCOMPARE(effects, expected);
        QVERIFY(maxBoxBefore);
        QCOMPARE(noMaxBox(), dialogBorder);
        QCOMPARE(!(f->windowFlags() & Qt::WindowMinimizeButtonHint), dialogBorder);
        // Equal minimum and maximum mean a size the reader cannot change. This must not keep the
        // window from being maximised when both are asked for.
        QCOMPARE(f->minimumSize() == f->maximumSize(), dialogBorder);
        QCOMPARE(f->isMaximized(), !keepSize);
        QVERIFY(f->isVisible());
        QVERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        QVERIFY(MessageTexts().isEmpty());
    }

    // ---- Title -------------------------------------------------------------

    void titleFollowsThePage()
    {
        TMainForm* f = StartSample();
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Contents")));
        // The application title has to follow the caption, because message boxes use it as theirs.
        QCOMPARE(QString::fromStdString(ApplicationTitle()), QStringLiteral("My Book - Contents"));
        // A page without a title is named by its file.
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/untitled.html");
        QVERIFY(WaitForCaption(QStringLiteral("My Book - untitled.html")));
        QCOMPARE(QString::fromStdString(ApplicationTitle()), QStringLiteral("My Book - untitled.html"));
    }

    void untitledPagesReportTheirPath()
    {
        const QUrl page = QUrl::fromLocalFile(QStringLiteral("/tmp/td0/pages/a.html"));
        // An untitled page may be reported by its file name, by its whole address or by nothing.
        // All three must give the local path, which the window can then shorten; a real title
        // passes unchanged.
        QCOMPARE(TWebBrowser::TitleText(page, QStringLiteral("a.html")), QStringLiteral("/tmp/td0/pages/a.html"));
        QCOMPARE(TWebBrowser::TitleText(page, page.toString()), QStringLiteral("/tmp/td0/pages/a.html"));
        QCOMPARE(TWebBrowser::TitleText(page, QString()), QStringLiteral("/tmp/td0/pages/a.html"));
        QCOMPARE(TWebBrowser::TitleText(page, QStringLiteral("Chapter")), QStringLiteral("Chapter"));
    }

    void titleChangeSetsCaptionAndApplicationTitle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::newRow("a title") << "Contents" << "My Book - Contents";
        QTest::newRow("empty") << "" << "My Book - ";
        // The marker is replaced in the test itself, because the rows are built before the work
        // folder and the unpack folder exist. Of a path inside the unpack folder only the file
        // name is shown.
        QTest::newRow("a path inside the book") << "<unpack>pages/second.html" << "My Book - second.html";
        QTest::newRow("a path outside") << "<book>" << "My Book - <book>";
    }

    void titleChangeSetsCaptionAndApplicationTitle()
    {
        QFETCH(QString, text);
        QFETCH(QString, caption);
        TMainForm* f = StartSample();
        const QString unpack = QString::fromStdString(f->UnpackDir);
        const QString book = QString::fromStdString(BookPath());
        text.replace("<unpack>", unpack).replace("<book>", book);
        caption.replace("<book>", book);
        // Called directly, without loading a page. No events are handled before the comparisons,
        // so the title of the real page cannot come in between.
        f->WebBrowser1->OnTitleChange(text);
        QCOMPARE(f->windowTitle(), caption);
        QCOMPARE(QString::fromStdString(ApplicationTitle()), caption);
    }

    // ---- About -------------------------------------------------------------

    void aboutCommandShowsTitleAndIcon()
    {
        TMainForm* f = StartSample();
        // The box is not handed to the form, yet it has to be the one the command opens. It must
        // therefore exist before the command is triggered.
        TAboutBox box;
        QString title;
        QSize icon;
        bool modal = false;
        QTimer probe;   // as in the print test: polls the modal loop, dies with this scope
        probe.setInterval(20);
        connect(&probe, &QTimer::timeout, this, [&] {
            if (QApplication::activeModalWidget() != &box)
                return;
            modal = true;
            // The contents are read while the box is open; accept then ends its loop and lets the
            // trigger return.
            title = box.ProductName->text();
            icon = box.ProgramIcon->pixmap().size();
            box.accept();
        });
        probe.start();
        f->InfosbderdasProgramm1->trigger();
        // Stays false if no box or a different one was opened, and the two values below would then
        // mean nothing.
        QVERIFY(modal);
        QCOMPARE(title, QStringLiteral("My Book"));
        QCOMPARE(icon, QSize(32, 32));
        QVERIFY(MessageTexts().isEmpty());
    }

    // ---- Closing -----------------------------------------------------------

    void closingRemovesTheUnpackFolder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Quit button") << "button";
        QTest::newRow("Quit menu item") << "menu";
        QTest::newRow("close box") << "close";
    }

    void closingRemovesTheUnpackFolder()
    {
        QFETCH(QString, how);
        TMainForm* f = StartSample();
        // A copy, because closing empties UnpackDir and the path is still needed afterwards.
        const std::string unpack = f->UnpackDir;
        QVERIFY(DirectoryExists(unpack));
        QSignalSpy closed(f, &TMainForm::Closed);
        if (how == "button")
            f->QuitBtn->click();
        else if (how == "menu")
            f->Exit1->trigger();
        else
            f->close();
        // All three ways must lead through the same closing, which reports itself exactly once and
        // has cleaned up by the time the call returns.
        QCOMPARE(closed.count(), 1);
        QVERIFY(!f->isVisible());
        QVERIFY(!DirectoryExists(unpack));
        QVERIFY(f->UnpackDir.empty());
        QVERIFY(Entries(tempPath).isEmpty());
        QVERIFY(MessageTexts().isEmpty());
        // Titles are shown whole once the clean-up has run, even for a page that
        // stands where the book was.
        QVERIFY(ForceDirectories(unpack));
        { TFileStream page(unpack + "index.html", TFileStream::fmCreate); }
        // While the book was open this path would have been cut to index.html. With UnpackDir
        // empty there is no folder left to compare it with.
        f->WebBrowser1->OnTitleChange(QString::fromStdString(unpack + "index.html"));
        QCOMPARE(f->windowTitle(), QString::fromStdString("My Book - " + unpack + "index.html"));
        RemoveFolderTree(unpack);
    }

    void theFirstDamagedEntryOfALargeBookIsReported()
    {
        // Many entries are unpacked side by side; the failure reported is still the
        // first damaged entry, with every entry in front of it unpacked.
        std::vector<TBookEntry> entries = SampleEntries();
        for (int i = 0; i < 600; ++i)
            entries.push_back({"p" + std::to_string(i) + ".html", "\\many\\", std::string(3000, 'x')});
        // The indexes count from the start of the whole list, sample entries included, just like
        // the number in the message. The damage at 300 and 450 may be met before that at 211, yet
        // 211 has to be reported.
        entries[300].ClaimedSize = 5000;   // its stream ends before the size it claims
        entries[211].ClaimedSize = 4000;
        entries[450].ClaimedSize = 4000;
        TMainForm* f = Start(WriteBook(BookPath(), SampleHeader(), entries));
        QCOMPARE(MessageTexts(), QStringList{QStringLiteral("File (211) is corrupt.")});
        // Stops short of 211: nothing is promised about the damaged entry or those after it, which
        // may or may not have been written.
        for (size_t i = 0; i < 211; ++i) {
            const std::string folder = ToNativeSeparators(NormalizeStoredPath(entries[i].StoredPath));
            QVERIFY2(FileExists(f->UnpackDir + folder + entries[i].Name), entries[i].Name.c_str());
        }
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    void closingWhileTheBookIsStillBeingUnpackedLeavesNothing()
    {
        // Enough entries that the worker is still busy when the window closes at once.
        std::vector<TBookEntry> entries = SampleEntries();
        for (int i = 0; i < 3000; ++i)
            entries.push_back({"page" + std::to_string(i) + ".html", "\\many\\" + std::to_string(i % 30) + "\\",
                               std::string(4096, static_cast<char>('a' + i % 26))});
        // Built here and not with Start, which would wait until the unpacking was over.
        form = std::make_unique<TMainForm>(WriteBook(BookPath(), SampleHeader(), entries));
        TMainForm* f = form.get();
        QVERIFY(f->isVisible());
        QSignalSpy closed(f, &TMainForm::Closed);
        // close has to stop the worker and remove its files before it returns, as the folder is
        // listed without any wait.
        f->close();
        QCOMPARE(closed.count(), 1);
        // Neither the unpacked files nor the spool copy outlive the window, and the
        // first page never opens.
        QVERIFY(Entries(tempPath).isEmpty());
        // Gives anything the worker had already queued the chance to arrive. It must then neither
        // open a page nor start the timer nor show a message.
        QTest::qWait(200);
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
        QVERIFY(MessageTexts().isEmpty());
    }
};

int main(int argc, char** argv)
{
    // The browser engine's sandbox does not run for root, and without this no page would load in
    // such a session.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The variables are set only when empty, so a choice made by the caller stands. Qt reads them
    // at start-up, so they have to be set before the application is created.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Without a runtime folder Qt makes one in TMPDIR, which the tests point at
    // folders whose contents they check.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // Qt expects the runtime folder to be accessible to its owner alone.
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    }
    // Has to be set before the application object is made; the web engine depends on shared
    // contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    application.setWindowIcon(ProgramIconResource());
    // Created after the application and so destroyed before it, as widgets must not outlive the
    // application.
    TMainFormTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MainFormTest.moc"
