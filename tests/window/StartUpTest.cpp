// The main window at start-up: what the header shows and hides, the toolbar, size,
// place and caption, every start-up failure the reader sees, the unpacked book.
#include "WindowFixture.h"

#include "app/MainUnit.h"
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
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QRegularExpression>
#include <QStyle>
#include <QPushButton>
#include <QPrintDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineHistory>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the opaque pixels of glyph appear, pixel for pixel, somewhere in drawn.
bool ContainsOneToOne(const QImage& drawn, const QImage& glyph)
{
    for (int top = 0; top + glyph.height() <= drawn.height(); ++top)
        for (int left = 0; left + glyph.width() <= drawn.width(); ++left) {
            bool all = true;
            for (int y = 0; all && y < glyph.height(); ++y)
                for (int x = 0; all && x < glyph.width(); ++x)
                    if (qAlpha(glyph.pixel(x, y)) == 255 && drawn.pixel(left + x, top + y) != glyph.pixel(x, y))
                        all = false;
            if (all)
                return true;
        }
    return false;
}

} // namespace

class TStartUpTest : public TWindowFixture
{
    Q_OBJECT

private slots:
    // ---- What the header shows ---------------------------------------------

    void flags_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::newRow("all on") << QByteArray("\1\1\1\1\1\1\1\1\1\1", 10);
        QTest::newRow("all off") << QByteArray(10, '\0');
        QTest::newRow("2 and 255 count as on") << QByteArray("\2\xff\2\xff\2\xff\2\xff\2\xff", 10);
        for (int off = 0; off < BookFlagCount; ++off) {
            QByteArray flags(10, '\1');
            flags[off] = '\0';
            QTest::newRow((std::string("only ") + book::BookFlagName(off) + " off").c_str()) << flags;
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
        const auto on = [&](int flag) { return flags[flag] != 0; };

        QCOMPARE(f->StatusBar1->isVisible(), on(ShowStatusBar));
        QCOMPARE(f->Panel1->isVisible(), on(ShowToolbar));
        QCOMPARE(f->Print1->isVisible(), on(ShowPrint));
        QCOMPARE(f->Exit1->isVisible(), on(ShowQuitItem));
        QCOMPARE(f->File1->menuAction()->isVisible(), on(ShowPrint) || on(ShowQuitItem));
        QVERIFY(f->N1->isVisible());
        QCOMPARE(f->About1->menuAction()->isVisible(), on(ShowAbout));
        QCOMPARE(f->InfosbderdasProgramm1->isVisible(), on(ShowAbout));
        QWidget* buttons[] = {f->BackButton, f->FwdButton, f->HomeBtn, f->ReloadButton, f->QuitBtn};
        for (int b = 0; b < 5; ++b) {
            QCOMPARE(!buttons[b]->isHidden(), on(ShowBack + b));
            QCOMPARE(buttons[b]->isVisible(), on(ShowBack + b) && on(ShowToolbar));
        }
    }

    void toolbarPacking_data()
    {
        QTest::addColumn<QByteArray>("buttonFlags");   // Back, Forward, Home, Reload, Quit
        QTest::addColumn<QList<int>>("xs");            // x of each shown button, in order
        QTest::newRow("all shown") << QByteArray("\1\1\1\1\1", 5) << QList<int>{4, 87, 172, 269, 366};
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
        QVERIFY(QTest::qWaitForWindowExposed(f));
        QList<int> seen;
        for (QWidget* button : {static_cast<QWidget*>(f->BackButton), static_cast<QWidget*>(f->FwdButton),
                                static_cast<QWidget*>(f->HomeBtn), static_cast<QWidget*>(f->ReloadButton),
                                static_cast<QWidget*>(f->QuitBtn)})
            if (button->isVisible())
                seen << ToolbarX(f, button);
        QCOMPARE(seen, xs);
        // However narrow the window, every button keeps its size and place; what
        // does not fit is cut off at the window's edge.
        f->resize(150, f->height());
        QTRY_COMPARE(f->width(), 150);
        QList<int> narrow;
        for (QWidget* button : {static_cast<QWidget*>(f->BackButton), static_cast<QWidget*>(f->FwdButton),
                                static_cast<QWidget*>(f->HomeBtn), static_cast<QWidget*>(f->ReloadButton),
                                static_cast<QWidget*>(f->QuitBtn)})
            if (button->isVisible()) {
                narrow << ToolbarX(f, button);
                QCOMPARE(button->height(), 25);
            }
        QCOMPARE(narrow, xs);
        QCOMPARE(f->BackButton->width(), 75);
        QCOMPARE(f->FwdButton->width(), 77);
        QCOMPARE(f->HomeBtn->width(), 89);
        QCOMPARE(f->ReloadButton->width(), 89);
        QCOMPARE(f->QuitBtn->width(), 89);
        // The strip itself stays, 25 px high, even with no button in it.
        QVERIFY(f->Panel1->isVisible());
        QCOMPARE(f->Panel1->height(), 25);
        QCOMPARE(f->Panel7->height(), 41);
        QCOMPARE(f->StatusBar1->height(), 19);
        QCOMPARE(f->Label1->text(), QString());
    }

    void glyphsDrawnAtTheirOwnSize()
    {
        TMainForm* f = StartSample();
        QVERIFY(QTest::qWaitForWindowExposed(f));
        const struct {
            QPushButton* button;
            const char* file;
            int images;
        } glyphs[] = {{f->BackButton, "BackButton", 2}, {f->FwdButton, "FwdButton", 2}, {f->HomeBtn, "HomeBtn", 1},
                      {f->ReloadButton, "ReloadButton", 2}, {f->QuitBtn, "QuitBtn", 2}};
        for (const auto& g : glyphs) {
            const QImage glyph =
                ui::LoadGlyph(QStringLiteral(":/glyphs/%1.bmp").arg(QLatin1String(g.file)), g.images).toImage();
            QCOMPARE(g.button->iconSize(), glyph.size());
            // Every opaque pixel of the glyph stands, unchanged, somewhere on the button.
            const QImage drawn = g.button->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            QVERIFY2(ContainsOneToOne(drawn, glyph.convertToFormat(QImage::Format_ARGB32)), g.file);
        }
    }

    void menuSeparatorStays_data()
    {
        QTest::addColumn<int>("hiddenFlag");
        QTest::newRow("Printing... hidden") << int(ShowPrint);
        QTest::newRow("Quit hidden") << int(ShowQuitItem);
        QTest::newRow("both shown") << -1;
    }

    void menuSeparatorStays()
    {
        QFETCH(int, hiddenFlag);
        BookHeader header = SampleHeader();
        if (hiddenFlag >= 0)
            header.Flags[hiddenFlag] = 0;
        TMainForm* f = StartSample(header);
        QMenu* menu = f->File1;
        menu->ensurePolished();
        menu->resize(menu->sizeHint());
        const QRect separator = menu->actionGeometry(f->N1);
        QVERIFY(separator.height() > 0);
        // Drawn, the separator is a line with the menu's background above and below
        // it, also where it is the first or last line of the menu (next to the frame).
        const QImage drawn = menu->grab().toImage();
        const QRect item = menu->actionGeometry(hiddenFlag == ShowPrint ? f->Exit1 : f->Print1);
        const QRgb background = drawn.pixel(item.right() - 2, item.center().y());
        const int frame = menu->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu);
        const QRect inside = separator & menu->rect().adjusted(frame, frame, -frame, -frame);
        QString rows;
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            rows += drawn.pixel(inside.center().x(), y) == background ? u'.' : u'#';
        QVERIFY2(QRegularExpression(QStringLiteral("\\.#+\\.")).match(rows).hasMatch(), qPrintable(rows));
    }

    // ---- Caption, size, place ----------------------------------------------

    void captionSizeAndPlace_data()
    {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QSize>("size");
        QTest::newRow("even") << QByteArray("My Book") << QSize(600, 400);
        QTest::newRow("odd difference rounds toward zero") << QByteArray("Odd") << QSize(601, 403);
        QTest::newRow("larger than the desktop") << QByteArray("Huge") << QSize(5000, 4000);
        QTest::newRow("the largest size a header can ask") << QByteArray("Bomb") << QSize(INT_MAX, INT_MAX);
        QTest::newRow("empty title") << QByteArray() << QSize(541, 332);
        // Less than the menu, toolbar and status bar take: the header still wins.
        QTest::newRow("smaller than the window's strips") << QByteArray("Small") << QSize(200, 100);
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
        // No larger than the screens' free area, then centred on the desktop.
        const QSize shown = size.boundedTo(ui::AvailableDesktopSize());
        QCOMPARE(f->size(), shown);
        const QSize desktop = ui::VirtualDesktopSize();
        const int x = (desktop.width() - shown.width()) / 2;
        const int y = (desktop.height() - shown.height()) / 2;
        QCOMPARE(f->pos(), QPoint(std::max(x, 0), std::max(y, 0)));
        QVERIFY(f->isVisible());
    }

    void desktopCenterArithmetic()
    {
        QCOMPARE(ui::DesktopCenterPosition({800, 600}, {601, 403}), QPoint(99, 98));
        QCOMPARE(ui::DesktopCenterPosition({800, 600}, {801, 600}), QPoint(0, 0));
        QCOMPARE(ui::DesktopCenterPosition({1920, 1080}, {541, 332}), QPoint(689, 374));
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
        QVERIFY(Entries(work->filePath(QStringLiteral("tmp")).toStdString()).isEmpty());
    }

    void programFileCannotBeOpened()
    {
        TBookSource source = WriteBook(BookPath(), SampleHeader(), SampleEntries());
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
        QCOMPARE(f->windowTitle(), QString::fromUtf8(ProductTitle));
        QCOMPARE(f->size(), QSize(541, 332));
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    void refusedTempFolder_data()
    {
        QTest::addColumn<int>("mode");   // of the private folder; 0: a link to one of mode 0700
        QTest::newRow("others may write to it") << 0777;
        QTest::newRow("the group may look in") << 0750;
        QTest::newRow("a link to a private folder") << 0;
        QTest::newRow("another user's") << -1;
    }

    // A private folder that fails its check is left alone: nothing in it is opened,
    // created or unpacked, not even the book and the td0 link that another user
    // plants there while the reader looks at the message; the reader gets the
    // messages of a spool file that could not be made.
    void refusedTempFolder()
    {
        QFETCH(int, mode);
        if (mode == -1 && ::geteuid() != 0)
            QSKIP("needs root to give the folder to another user");
        const TBookSource planted = WriteBook(work->filePath(QStringLiteral("planted")).toStdString(), SampleHeader(),
                                              SampleEntries());
        const uint32_t offset = planted.Locator[1] | planted.Locator[2] << 8 | planted.Locator[3] << 16
                                | static_cast<uint32_t>(planted.Locator[4]) << 24;
        const std::string book = ReadWholeFile(planted.ProgramFile);
        const std::string archive =
            book.substr(offset + book::SerializeBookHeader(SampleHeader()).size());
        const std::string victim = work->filePath(QStringLiteral("victim")).toStdString() + "/";
        QVERIFY(ForceDirectories(victim));

        const std::string folder = mode == 0 ? work->filePath(QStringLiteral("real")).toStdString() + "/" : tempPath;
        QCOMPARE(::mkdir(folder.c_str(), 0700), 0);
        if (mode == 0)
            QCOMPARE(::symlink(folder.c_str(), ExcludeTrailingPathDelimiter(tempPath).c_str()), 0);
        else if (mode == -1)
            QCOMPARE(::chown(folder.c_str(), 65534, 65534), 0);
        else
            QCOMPARE(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
        const auto plant = [&] {
            for (int n = 0; n < 3; ++n) {
                TFileStream file(folder + "tf" + std::to_string(n) + ".zlb", TFileStream::fmCreate);
                file.WriteBuffer(archive.data(), static_cast<int64_t>(archive.size()));
            }
            QCOMPARE(::symlink(victim.c_str(), (folder + "td0").c_str()), 0);
        };
        whileAMessageShows = [&] {
            if (messages.size() == 1)
                plant();
        };

        TMainForm* f = StartSample();
        QCOMPARE(MessageTexts(), (QStringList{"Could not create temporary ZLB file!", "Archive file not found."}));
        QCOMPARE(messages[0].Caption, QStringLiteral("Error"));
        QCOMPARE(messages[0].Icon, QMessageBox::NoIcon);
        QCOMPARE(messages[1].Caption, QString::fromLatin1(AppTitle));
        // The header was applied before the spool file was needed.
        QCOMPARE(f->windowTitle(), QStringLiteral("My Book"));
        QCOMPARE(f->size(), QSize(600, 400));
        QVERIFY(f->SpoolFileName.empty());
        QVERIFY(f->UnpackDir.empty());
        QVERIFY(!f->Timer1->isActive());
        QCOMPARE(Entries(folder), (QStringList{"td0", "tf0.zlb", "tf1.zlb", "tf2.zlb"}));
        QCOMPARE(ReadWholeFile(folder + "tf0.zlb"), archive);
        QVERIFY(Entries(victim).isEmpty());
        form.reset();
        QVERIFY(Entries(victim).isEmpty());
        if (mode == -1)
            RemoveFolderTree(folder);   // root's own clean-up of another user's folder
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
        QVERIFY(!FileExists(tempPath + "tf0.zlb"));
        QVERIFY(f->UnpackDir.empty());
    }

    void countedStringPastTheEnd()
    {
        BookHeader header = SampleHeader();
        header.BookTitle = "A title that is cut";
        TMainForm* f = Start(WriteBook(BookPath(), header, {}, 20 + 4 + 5));
        QCOMPARE(MessageTexts(), QStringList{QString::fromStdString(StandardErrorText(SysErrorMessage(ErrReadBeyondEnd)))});
        QCOMPARE(f->windowTitle(), QString::fromUtf8(ProductTitle));
        QCOMPARE(f->size(), QSize(600, 400));
    }

    // ---- Unpacking ---------------------------------------------------------

    void unpackedBook_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::newRow("begun ahead of the window") << true;
        QTest::newRow("all in the show handler") << false;
    }

    void unpackedBook()
    {
        QFETCH(bool, ahead);
        startAhead = ahead;
        TMainForm* f = StartSample();
        QVERIFY(MessageTexts().isEmpty());
        QCOMPARE(f->UnpackDir, tempPath + "td0/");
        QCOMPARE(f->HomePage, tempPath + "td0/index.html");
        QVERIFY(f->Timer1->isActive());
        QVERIFY(!FileExists(f->SpoolFileName));
        // Nor are its bytes kept, on disk or in memory, by a descriptor still open.
        QVERIFY(!HeldOpen(f->SpoolFileName));
        QCOMPARE(Entries(tempPath), QStringList{"td0"});
        for (const TBookEntry& entry : SampleEntries()) {
            const std::string folder = viewer::ToNativeSeparators(NormalizeStoredPath(entry.StoredPath));
            QCOMPARE(ReadWholeFile(f->UnpackDir + folder + entry.Name), entry.Content);
        }
        QCOMPARE(Entries(f->UnpackDir), (QStringList{"index.html", "pages"}));
        QCOMPARE(Entries(f->UnpackDir + "pages"), (QStringList{"img", "second.html", "untitled.html"}));

        // A later show event does nothing: no second spool file, no second folder.
        f->hide();
        f->show();
        QCOMPARE(Entries(tempPath), QStringList{"td0"});
        QVERIFY(MessageTexts().isEmpty());
    }

    // The program begins the copying and unpacking before its window exists; the
    // spool file and the unpack folder are there from then on. Where the window
    // cannot take them over (its own reading of the program file fails, here
    // because the file has gone meanwhile), the reader gets the messages of a
    // program file that cannot be opened, and what was begun leaves nothing.
    void aheadStartUpTheWindowCannotTakeOverGoes()
    {
        const TBookSource book = WriteBook(BookPath(), SampleHeader(), SampleEntries());
        std::unique_ptr<TStartUpAhead> ahead = TMainForm::BeginStartUp(book);
        QVERIFY(ahead);
        QCOMPARE(ahead->SpoolFileName(), tempPath + "tf0.zlb");
        QCOMPARE(ahead->UnpackDir(), tempPath + "td0/");
        QVERIFY(FileExists(ahead->SpoolFileName()));
        QVERIFY(DirectoryExists(ahead->UnpackDir()));
        QCOMPARE(std::rename(book.ProgramFile.c_str(), (book.ProgramFile + ".gone").c_str()), 0);
        form = std::make_unique<TMainForm>(book, ahead.get());
        form->WaitForStartUp();
        QCOMPARE(MessageTexts(), (QStringList{"Could not open EXE file!", "Archive file not found."}));
        QVERIFY(Entries(tempPath).isEmpty());
        QVERIFY(form->HomePage.empty());
        QVERIFY(!form->Timer1->isActive());
    }

    // Begun and never taken over (Qt could not reach the display after all): the
    // copying and unpacking stop, and the spool file and the unpack folder go.
    void aheadStartUpNoWindowTakesOverLeavesNothing()
    {
        std::vector<TBookEntry> entries = SampleEntries();
        for (int i = 0; i < 3000; ++i)
            entries.push_back({"page" + std::to_string(i) + ".html", "\\many\\" + std::to_string(i % 30) + "\\",
                               std::string(4096, static_cast<char>('a' + i % 26))});
        std::unique_ptr<TStartUpAhead> ahead = TMainForm::BeginStartUp(WriteBook(BookPath(), SampleHeader(), entries));
        QVERIFY(ahead);
        QCOMPARE(Entries(tempPath), (QStringList{"td0", "tf0.zlb"}));
        ahead->Abandon();
        QVERIFY(Entries(tempPath).isEmpty());
        ahead.reset();
        QVERIFY(Entries(tempPath).isEmpty());
    }

    // A small book begun ahead is copied and verified at once, but its files are
    // written only once the program lets them begin (its application object is
    // made), so that the writing does not slow Qt's own start.
    void aheadStartUpOfASmallBookWritesOnceLetBegin()
    {
        std::unique_ptr<TStartUpAhead> ahead = TMainForm::BeginStartUp(WriteBook(BookPath(), SampleHeader(), SampleEntries()));
        QVERIFY(ahead);
        const std::string unpackDir = ahead->UnpackDir();
        // Long enough for the copy, the check and every write of the sample book.
        QTest::qWait(300);
        QVERIFY(DirectoryExists(unpackDir));
        QVERIFY(Entries(unpackDir).isEmpty());
        ahead->LetWritesBegin();
        QTRY_VERIFY_WITH_TIMEOUT(FileExists(unpackDir + "pages/second.html"), 10000);
        ahead->Abandon();
        QVERIFY(Entries(tempPath).isEmpty());
    }

    void takenNamesArePassedOver()
    {
        // td0 and td1 belong to running viewers, td2 to one that crashed; a folder
        // stands where the first spool file would go.
        platform::PrepareTempFolder(tempPath);
        QVERIFY(ForceDirectories(tempPath + "td0"));
        QVERIFY(ForceDirectories(tempPath + "td1"));
        QVERIFY(ForceDirectories(tempPath + "td2/pages"));
        { TFileStream left(tempPath + "td2/pages/old.html", TFileStream::fmCreate); }
        QVERIFY(ForceDirectories(tempPath + "tf0.zlb"));
        TPathLock running0, running1;
        QVERIFY(running0.Acquire(tempPath + "td0", false));
        QVERIFY(running1.Acquire(tempPath + "td1", false));

        TMainForm* f = StartSample();
        QVERIFY(MessageTexts().isEmpty());
        QCOMPARE(f->SpoolFileName, tempPath + "tf1.zlb");
        QCOMPARE(f->UnpackDir, tempPath + "td2/");
        QVERIFY(FileExists(tempPath + "td2/index.html"));
        QVERIFY(!FileExists(tempPath + "td2/pages/old.html"));
        QCOMPARE(Entries(tempPath), (QStringList{"td0", "td1", "td2", "tf0.zlb"}));
        f->close();
        QCOMPARE(Entries(tempPath), (QStringList{"td0", "td1", "tf0.zlb"}));
    }

    void unsafeEntries_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("storedPath");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder climbing out") << QByteArray("x.html") << QByteArray("\\..\\..\\evil\\")
                                             << "File (0) has an unsafe path.";
        QTest::newRow("parent as the first folder") << QByteArray("x.html") << QByteArray("x..\\evil\\")
                                                    << "File (0) has an unsafe path.";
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
        entries.insert(entries.begin(), {name.toStdString(), storedPath.toStdString(), "evil"});
        TMainForm* f = Start(WriteBook(BookPath(), SampleHeader(), entries));
        QCOMPARE(MessageTexts(), QStringList{message});
        QCOMPARE(messages[0].Caption, QString::fromLatin1(AppTitle));
        // Nothing was made for it, nor for anything behind it.
        QVERIFY(Entries(f->UnpackDir).isEmpty());
        QCOMPARE(Entries(work->filePath(QStringLiteral("tmp")).toStdString()), QStringList{QDir(QString::fromStdString(tempPath)).dirName()});
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    void writeFailuresGiveTheSystemsError_data()
    {
        QTest::addColumn<long>("limit");        // the most bytes any file may take (RLIMIT_FSIZE)
        QTest::addColumn<QString>("failing");   // the file whose write fails, in the private folder
        QTest::newRow("copying the spool file") << 512L << QStringLiteral("tf0.zlb");
        QTest::newRow("unpacking an entry") << 65536L << QStringLiteral("td0/big.html");
    }

    // A disk that fills up (here a file size limit, which fails writes the same
    // way) is no damaged book: the reader is told the system's error and the file,
    // and the half-written file goes.
    void writeFailuresGiveTheSystemsError()
    {
        QFETCH(long, limit);
        QFETCH(QString, failing);
        std::vector<TBookEntry> entries = SampleEntries();
        entries.push_back({"big.html", "\\", std::string(1 << 20, 'x')});
        const TBookSource book = WriteBook(BookPath(), SampleHeader(), entries);
        const auto previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        const rlimit small{static_cast<rlim_t>(limit), old.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        TMainForm* f = Start(book);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);

        const std::string path = tempPath + failing.toStdString();
        QCOMPARE(MessageTexts(), QStringList{QString::fromStdString(
                                     StandardErrorText("Cannot write file \"" + path + "\": " + std::strerror(EFBIG)))});
        QVERIFY(!FileExists(path));
        QVERIFY(f->HomePage.empty());
    }

    void damagedBookKeepsTheWholeSpoolFile_data()
    {
        QTest::addColumn<int>("size");   // of an incompressible file besides the sample's
        QTest::newRow("a small book") << 1000;
        QTest::newRow("more than one step of the copy") << (20 << 20);
    }

    // One flipped byte just before the trailer: the archive is refused as
    // corrupted before anything is unpacked, and the spool file stays, a copy of
    // the archive byte for byte, however large.
    void damagedBookKeepsTheWholeSpoolFile()
    {
        QFETCH(int, size);
        std::vector<TBookEntry> entries = SampleEntries();
        std::string noise(static_cast<size_t>(size), '\0');
        std::mt19937 gen(static_cast<uint32_t>(size));
        for (char& c : noise)
            c = static_cast<char>(gen());
        entries.push_back({"big.bin", "\\", noise});
        const TBookSource book = WriteBook(BookPath(), SampleHeader(), entries);
        std::string bytes = ReadWholeFile(book.ProgramFile);
        bytes[bytes.size() - 37] = static_cast<char>(bytes[bytes.size() - 37] ^ 0x55);
        {
            TFileStream out(book.ProgramFile, TFileStream::fmCreate);
            out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        }
        const uint32_t offset = book.Locator[1] | book.Locator[2] << 8 | book.Locator[3] << 16
                                | static_cast<uint32_t>(book.Locator[4]) << 24;
        const std::string archive = bytes.substr(offset + book::SerializeBookHeader(SampleHeader()).size());

        TMainForm* f = Start(book);
        QCOMPARE(MessageTexts(), QStringList{QStringLiteral("The archive file appears to be corrupted.")});
        QVERIFY(ReadWholeFile(f->SpoolFileName) == archive);
        QVERIFY(Entries(f->UnpackDir).isEmpty());
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }

    void theFirstDamagedEntryOfALargeBookIsReported()
    {
        // Many entries are unpacked side by side; the failure reported is still the
        // first damaged entry, with every entry in front of it unpacked.
        std::vector<TBookEntry> entries = SampleEntries();
        for (int i = 0; i < 600; ++i)
            entries.push_back({"p" + std::to_string(i) + ".html", "\\many\\", std::string(3000, 'x')});
        entries[300].ClaimedSize = 5000;   // its stream ends before the size it claims
        entries[211].ClaimedSize = 4000;
        entries[450].ClaimedSize = 4000;
        TMainForm* f = Start(WriteBook(BookPath(), SampleHeader(), entries));
        QCOMPARE(MessageTexts(), QStringList{QStringLiteral("File (211) is corrupt.")});
        for (size_t i = 0; i < 211; ++i) {
            const std::string folder = viewer::ToNativeSeparators(NormalizeStoredPath(entries[i].StoredPath));
            QVERIFY2(FileExists(f->UnpackDir + folder + entries[i].Name), entries[i].Name.c_str());
        }
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
    }
};

WINDOW_SUITE("startup", TStartUpTest);

#include "StartUpTest.moc"
