// The toolbar and menu commands, printing and the About command.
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
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <sys/stat.h>

// The tests work the window's own buttons, menu items and keys on a started book, wait for the
// page that should follow, and check that no message was shown. Loads are waited for by file name,
// so where the same name ended a load before, the record of ended loads is cleared first.
class TCommandsTest : public TWindowFixture
{
    Q_OBJECT

    // The sample book, gone on from its start page to its second page.
    TMainForm* StartOnSecondPage()
    {
        TMainForm* f = StartSample();
        // Gives nullptr on failure, since the checking macros cannot be used in a function that
        // returns a pointer; callers check the result before using it.
        if (!QTest::qWaitFor([f] { return !f->Timer1->isActive(); }) || !WaitForLoad(QStringLiteral("index.html")))
            return nullptr;
        // This second step puts index.html behind the current page, so that Back has somewhere to
        // go.
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        return WaitForLoad(QStringLiteral("second.html")) ? f : nullptr;
    }

private slots:
    // ---- Commands ----------------------------------------------------------

    void commandsMoveTheBrowser()
    {
        TMainForm* f = StartSample();
        QTRY_VERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // Nothing to go back or forward to: nothing happens, nothing is said. The
        // engine starts loads in the order asked for, so the first load to start
        // after the two clicks must be the page asked for next.
        QStringList started;
        // Collects the names of loads as they start. Had Back or Forward started one, its name
        // would stand before second.html and the comparison would fail.
        const auto watch = connect(f->WebBrowser1->page(), &QWebEnginePage::loadingChanged, this,
                                   [&](const QWebEngineLoadingInfo& info) {
                                       if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                                           started << info.url().fileName();
                                   });
        f->BackButton->click();
        f->FwdButton->click();
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        disconnect(watch);
        QCOMPARE(started, QStringList{QStringLiteral("second.html")});
        f->BackButton->click();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        f->FwdButton->click();
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        f->HomeBtn->click();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // The wait above went by the file name alone; this compares the full address with the home
        // page.
        QCOMPARE(f->WebBrowser1->url(), QUrl::fromLocalFile(QString::fromStdString(f->HomePage)));

        // A reload stays at the same address, so the start of a load is what shows it. The spy has
        // to be in place before the click.
        QSignalSpy reloading(f->WebBrowser1, &QWebEngineView::loadStarted);
        f->ReloadButton->click();
        QVERIFY(reloading.wait(10000));
        QVERIFY(MessageTexts().isEmpty());
    }

    void commandsWorkOnAStuckPage_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("from");   // the page that gets stuck
        QTest::addColumn<QString>("to");     // the page the command shows
        QTest::newRow("Back") << "Back" << "second.html" << "index.html";
        // Forward needs a page ahead of it, so here the start page is the one that gets stuck,
        // after a step back from second.html.
        QTest::newRow("Forward") << "Forward" << "index.html" << "second.html";
        QTest::newRow("Home") << "Home" << "second.html" << "index.html";
        QTest::newRow("Reload") << "Reload" << "second.html" << "second.html";
        QTest::newRow("Alt+Left in the page") << "Alt+Left" << "second.html" << "index.html";
        QTest::newRow("F5 in the page") << "F5" << "second.html" << "second.html";
    }

    // A page stuck in a script: the command still does its work, soon, and the
    // page shown answers again.
    void commandsWorkOnAStuckPage()
    {
        QFETCH(QString, command);
        QFETCH(QString, from);
        QFETCH(QString, to);
        TMainForm* f = StartOnSecondPage();
        QVERIFY(f);
        if (from == QLatin1String("index.html")) {
            f->BackButton->click();
            QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        }
        QVERIFY(StickThePage(f));
        // Reload waits for second.html, which has already ended a load on the way here. Without
        // clearing the record, that earlier load could pass for the reload.
        loadsEnded.clear();
        QWidget* view = PageWidget();
        // The two key rows send their key to the page's widget, where the stuck page would
        // normally receive it.
        view->setFocus();
        if (command == QLatin1String("Back"))
            f->BackButton->click();
        else if (command == QLatin1String("Forward"))
            f->FwdButton->click();
        else if (command == QLatin1String("Home"))
            f->HomeBtn->click();
        else if (command == QLatin1String("Reload"))
            f->ReloadButton->click();
        else if (command == QLatin1String("Alt+Left"))
            QTest::keyClick(view, Qt::Key_Left, Qt::AltModifier);
        else
            QTest::keyClick(view, Qt::Key_F5);
        QVERIFY(WaitForLoad(to, 10000));
        // The answer may arrive after a failed check has left this function. The callback holds
        // its own share of the string, so it still has somewhere to write.
        auto title = std::make_shared<QString>();
        f->WebBrowser1->page()->runJavaScript(QStringLiteral("document.title"),
                                              [title](const QVariant& result) { *title = result.toString(); });
        // Both pages of the test have a title, so an empty string means that the page has not
        // answered. Only a page whose scripts run again can fill it.
        QTRY_VERIFY_WITH_TIMEOUT(!title->isEmpty(), 5000);
        QVERIFY(MessageTexts().isEmpty());
    }

    // A page that is only slow, as on a machine too busy to give its renderer a
    // core, keeps its renderer: the command waits for its answer and runs once.
    void commandsOnASlowPageKeepItsRenderer_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("to");
        QTest::newRow("Back") << "Back" << "index.html";
        QTest::newRow("Home") << "Home" << "index.html";
        QTest::newRow("Reload") << "Reload" << "second.html";
    }

    void commandsOnASlowPageKeepItsRenderer()
    {
        QFETCH(QString, command);
        QFETCH(QString, to);
        TMainForm* f = StartOnSecondPage();
        QVERIFY(f);
        // A renderer that was replaced would have another process id, so comparing the two at the
        // end shows whether the slow page kept its own.
        const qint64 renderer = f->WebBrowser1->page()->renderProcessPid();
        int started = 0;
        const auto watch = connect(f->WebBrowser1->page(), &QWebEnginePage::loadingChanged, this,
                                   [&](const QWebEngineLoadingInfo& info) {
                                       if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                                           ++started;
                                   });
        loadsEnded.clear();
        QVERIFY(HoldThePage(f, 1400));
        if (command == QLatin1String("Back"))
            f->BackButton->click();
        else if (command == QLatin1String("Home"))
            f->HomeBtn->click();
        else
            f->ReloadButton->click();
        QVERIFY(WaitForLoad(to, 15000));
        // A command that was carried out twice would start its second load late. The pause gives
        // it time to appear in the count before the count is compared with 1.
        QTest::qWait(500);
        disconnect(watch);
        QCOMPARE(f->WebBrowser1->page()->renderProcessPid(), renderer);
        QCOMPARE(started, 1);
        QVERIFY(MessageTexts().isEmpty());
    }

    void commandsWithoutAPageStaySilent()
    {
        TBookSource source = WriteBook(BookPath(), SampleHeader(), SampleEntries());
        // The book is written properly, but the source names a file that does not exist, so the
        // window comes up without a page.
        source.ProgramFile += ".missing";
        TMainForm* f = Start(source);
        // Messages from the failed start are not what is tested here; dropping them leaves just
        // those that the commands cause.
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
        // The probe must exist before the command is triggered, because the dialog keeps control
        // until something closes it.
        TModalProbe probe;   // closes the dialog as Cancel
        f->Print1->trigger();
        QCOMPARE(probe.Seen, QStringList{QStringLiteral("QPrintDialog")});
        QVERIFY(MessageTexts().isEmpty());
        QVERIFY(f->isVisible());
    }

    // ---- About -------------------------------------------------------------

    void aboutCommandShowsTitleAndIcon()
    {
        TMainForm* f = StartSample();
        TAboutBox box;
        QString title;
        QSize icon;
        // Runs while the box is open and takes the values from it there. Another dialog is left
        // unread, so title would stay empty and the comparison would fail. Accepting the box lets
        // the triggered command return.
        TModalProbe probe([&](QWidget* modal) {
            if (modal != &box)
                return;
            title = box.ProductName->text();
            icon = box.ProgramIcon->pixmap().size();
            box.accept();
        });
        f->InfosbderdasProgramm1->trigger();
        QCOMPARE(probe.Seen, QStringList{QStringLiteral("TAboutBox")});
        QCOMPARE(title, QStringLiteral("My Book"));
        QCOMPARE(icon, QSize(32, 32));
        // The box speaks in the main window's font, its title in the bold of it.
        QCOMPARE(box.font().family(), f->font().family());
        QCOMPARE(box.font().pointSizeF(), f->font().pointSizeF());
        QCOMPARE(box.Copyright->font(), box.font());
        QFont bold = f->font();
        // The title is held against the main font by family and size, and its weight is checked on
        // its own, so a failure tells which of the three differs.
        bold.setBold(true);
        QCOMPARE(box.ProductName->font().family(), bold.family());
        QCOMPARE(box.ProductName->font().pointSizeF(), bold.pointSizeF());
        QVERIFY(box.ProductName->font().bold());
        QVERIFY(MessageTexts().isEmpty());
    }
};

WINDOW_SUITE("commands", TCommandsTest);

#include "CommandsTest.moc"
