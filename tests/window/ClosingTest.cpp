// Closing the window removes the unpacked book, also while it is being unpacked.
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
#include <QPrintDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineHistory>

#include <functional>
#include <sys/stat.h>

class TClosingTest : public TWindowFixture
{
    Q_OBJECT

private slots:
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
        const std::string unpack = f->UnpackDir;
        QVERIFY(DirectoryExists(unpack));
        QSignalSpy closed(f, &TMainForm::Closed);
        if (how == "button")
            f->QuitBtn->click();
        else if (how == "menu")
            f->Exit1->trigger();
        else
            f->close();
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
        f->WebBrowser1->OnTitleChange(QString::fromStdString(unpack + "index.html"));
        QCOMPARE(f->windowTitle(), QString::fromStdString("My Book - " + unpack + "index.html"));
        RemoveFolderTree(unpack);
    }

    void closingWhileTheBookIsStillBeingUnpackedLeavesNothing_data()
    {
        QTest::addColumn<bool>("ahead");
        QTest::newRow("begun ahead of the window") << true;
        QTest::newRow("all in the show handler") << false;
    }

    void closingWhileTheBookIsStillBeingUnpackedLeavesNothing()
    {
        QFETCH(bool, ahead);
        // Enough entries that the worker is still busy when the window closes at once.
        std::vector<TBookEntry> entries = SampleEntries();
        for (int i = 0; i < 3000; ++i)
            entries.push_back({"page" + std::to_string(i) + ".html", "\\many\\" + std::to_string(i % 30) + "\\",
                               std::string(4096, static_cast<char>('a' + i % 26))});
        const TBookSource book = WriteBook(BookPath(), SampleHeader(), entries);
        std::unique_ptr<TStartUpAhead> begun = ahead ? TMainForm::BeginStartUp(book) : nullptr;
        QCOMPARE(begun != nullptr, ahead);
        form = std::make_unique<TMainForm>(book, begun.get());
        TMainForm* f = form.get();
        QVERIFY(f->isVisible());
        QSignalSpy closed(f, &TMainForm::Closed);
        f->close();
        QCOMPARE(closed.count(), 1);
        // Neither the unpacked files nor the spool copy outlive the window, and the
        // first page never opens.
        QVERIFY(Entries(tempPath).isEmpty());
        // Closing waited for the unpacking to stop, so its call back to open the
        // first page is queued by now: deliver it, and it must do nothing.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(f->HomePage.empty());
        QVERIFY(!f->Timer1->isActive());
        QVERIFY(MessageTexts().isEmpty());
    }
};

WINDOW_SUITE("closing", TClosingTest);

#include "ClosingTest.moc"
