// Escape: the window's cancel button and the page.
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
#include <QKeyEvent>
#include <QWebEngineHistory>

#include <functional>
#include <sys/stat.h>

// Sends Escape to a book window in different ways and checks, with a QSignalSpy on
// TMainForm::Closed, whether the window closed and how often. Tests with rows take them from the
// slot of the same name ending in _data, which Qt Test runs first. Keys sent to a toolbar button
// have their effect before the call returns, so the count is compared at once. Keys sent to the
// page are answered later, so those tests first let timer, load and caption settle and then wait
// for the outcome. The pages report the Escapes they saw through their title, which the window
// shows in its caption.
class TKeysTest : public TWindowFixture
{
    Q_OBJECT

private slots:
    // ---- Escape ------------------------------------------------------------

    void escape_data()
    {
        QTest::addColumn<int>("hiddenFlag");   // -1: none hidden
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("plain Escape") << -1 << int(Qt::NoModifier) << true;
        QTest::newRow("with Shift") << -1 << int(Qt::ShiftModifier) << false;
        QTest::newRow("with Ctrl") << -1 << int(Qt::ControlModifier) << false;
        // The flag number is used as an index into header.Flags, so this row and the next each
        // switch off one thing. With the toolbar off the quit button's own flag is still on, yet
        // Escape must not close: what counts is whether the button can be seen.
        QTest::newRow("quit button hidden") << int(ShowQuitButton) << int(Qt::NoModifier) << false;
        QTest::newRow("toolbar hidden") << int(ShowToolbar) << int(Qt::NoModifier) << false;
    }

    void escape()
    {
        QFETCH(int, hiddenFlag);
        QFETCH(int, modifiers);
        QFETCH(bool, closes);
        BookHeader header = SampleHeader();
        if (hiddenFlag >= 0)
            header.Flags[hiddenFlag] = 0;
        TMainForm* f = StartSample(header);
        // The spy has to exist before the key is sent, because Closed is emitted while keyClick is
        // still running.
        QSignalSpy closed(f, &TMainForm::Closed);
        // A focused button does not take Escape; it reaches the window.
        f->BackButton->setFocus();
        QTest::keyClick(f->BackButton, Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QCOMPARE(f->isVisible(), !closes);
        if (!closes) {
            // Quit in the menu still closes the window.
            f->Exit1->trigger();
            // The count is 1 and not 2, so the refused Escape emitted nothing, not even late.
            QCOMPARE(closed.count(), 1);
        }
        // By now the window is closed in every row, by Escape or by the menu, so the clean-up is
        // checked for both ways.
        QVERIFY(f->UnpackDir.empty());
        QVERIFY(Entries(tempPath).isEmpty());
    }

    void escapeFromThePage_data()
    {
        // Each page's own handler notes every Escape it sees in the title, after
        // the viewer's watcher has had its turn. A press is one Escape with the
        // modifiers given, followed by that many auto-repeats of it held down.
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("quitShown");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("repeats");
        QTest::addColumn<int>("seen");   // Escapes the page sees in one press
        QTest::addColumn<bool>("closes");
        const int none = int(Qt::NoModifier);
        QTest::newRow("a page that leaves Escape alone") << "plain.html" << true << none << 0 << 1 << true;
        QTest::newRow("a page that handles Escape itself") << "handles.html" << true << none << 0 << 1 << false;
        QTest::newRow("a text field has the focus") << "field.html" << true << none << 0 << 1 << false;
        QTest::newRow("a text area has the focus") << "area.html" << true << none << 0 << 1 << false;
        QTest::newRow("an editable element has the focus") << "editable.html" << true << none << 0 << 1 << false;
        QTest::newRow("Quit hidden: the page still sees it") << "plain.html" << false << none << 0 << 1 << false;
        QTest::newRow("with Shift") << "plain.html" << true << int(Qt::ShiftModifier) << 0 << 1 << false;
        QTest::newRow("with Ctrl") << "plain.html" << true << int(Qt::ControlModifier) << 0 << 1 << false;
        QTest::newRow("with Alt") << "plain.html" << true << int(Qt::AltModifier) << 0 << 1 << false;
        // One press plus three repeats makes four Escapes. The page prevents only the first; the
        // repeats it leaves alone must not close the window either, because they belong to a press
        // the page has taken.
        QTest::newRow("held down where the page takes only the first") << "first.html" << true << none << 3 << 4
                                                                       << false;
        // The real key runs the handler, which dispatches a second Escape that runs the same
        // handler again. The counter therefore reaches 2 for one press.
        QTest::newRow("the page takes it and dispatches one of its own") << "redispatch.html" << true << none << 0
                                                                         << 2 << false;
    }

    void escapeFromThePage()
    {
        QFETCH(QString, page);
        QFETCH(bool, quitShown);
        QFETCH(int, modifiers);
        QFETCH(int, repeats);
        QFETCH(int, seen);
        QFETCH(bool, closes);
        // Setting the title from a zero timeout moves it behind the handling of the key itself.
        // The counter n lives in the page, so a reload would start it at 0 again.
        const std::string note = "<script>let n = 0; document.addEventListener('keydown', e => {"
                                 " if (e.key !== 'Escape') return; %PREVENT%"
                                 " setTimeout(() => { document.title = 'Escape ' + (++n); }, 0); });</script>";
        const auto with = [&](const std::string& prevent, const std::string& body) {
            std::string text = note;
            // 9 is the length of %PREVENT%. The marker has to be in the note, since replace throws
            // when find returns npos.
            text.replace(text.find("%PREVENT%"), 9, prevent);
            return "<html><head><title>Ready</title>" + text + "</head><body>" + body + "</body></html>";
        };
        // Every row's book holds all of these pages; only the start page differs.
        std::vector<TBookEntry> entries = {
            {"plain.html", "\\", with("", "<p>text</p>")},
            {"handles.html", "\\", with("e.preventDefault();", "<p>text</p>")},
            {"field.html", "\\", with("", "<input id=f autofocus>")},
            {"area.html", "\\", with("", "<textarea autofocus></textarea>")},
            {"editable.html", "\\", with("", "<div contenteditable=true id=d>edit me</div>"
                                               "<script>document.getElementById('d').focus()</script>")},
            {"first.html", "\\", with("if (!e.repeat) e.preventDefault();", "<p>text</p>")},
            // A synthetic Escape is the page's own business, never the reader's.
            {"redispatch.html", "\\",
             with("if (e.isTrusted) { e.preventDefault();"
                  " document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); }",
                  "<p>text</p>")},
        };
        BookHeader header = SampleHeader();
        // The row's page name becomes the start page, for example C:\plain.html.
        header.StartPage = "C:\\" + page.toStdString();
        if (!quitShown)
            header.Flags[ShowQuitButton] = 0;
        TMainForm* f = StartBook(entries, header);
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Ready")));
        QTRY_VERIFY(!f->Timer1->isActive());
        // An idle timer does not mean that loading has ended, so load and caption are awaited once
        // more. A key sent to a page about to be replaced would be lost along with its counter.
        QVERIFY(WaitForLoad(page));
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Ready")));
        QVERIFY(WaitForFirstPaint());
        QSignalSpy closed(f, &TMainForm::Closed);
        QWidget* view = PageWidget();
        view->setFocus();
        const auto press = [&] {
            const auto held = Qt::KeyboardModifiers(modifiers);
            QTest::keyPress(view, Qt::Key_Escape, held);
            for (int i = 0; i < repeats; ++i) {
                // The last argument marks the event as an auto-repeat, which the page reads as
                // e.repeat. The release comes only after the repeats, as with a key that is really
                // held.
                QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Escape, held, QStringLiteral("\x1b"), true);
                QCoreApplication::sendEvent(view, &repeat);
            }
            QTest::keyRelease(view, Qt::Key_Escape, held);
        };
        press();
        if (closes) {
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
            return;
        }
        // The page saw the key; whatever the viewer would have done with it came first.
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Escape %1").arg(seen)));
        QCOMPARE(closed.count(), 0);
        QVERIFY(f->isVisible());
        // A second press is the page's too.
        press();
        // The page's counter goes on from the first press: first.html shows 4 and then 8,
        // redispatch.html 2 and then 4.
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Escape %1").arg(2 * seen)));
        QCOMPARE(closed.count(), 0);
    }

    // A page that is only slow to answer (its renderer held still, as on a machine
    // too busy to give it a core) still has the Escape typed into its text field.
    void escapeOnASlowPage()
    {
        const std::vector<TBookEntry> entries = {
            {"field.html", "\\",
             "<html><head><title>Ready</title><script>let n = 0; document.addEventListener('keydown', e => {"
             " if (e.key === 'Escape') setTimeout(() => { document.title = 'Escape ' + (++n); }, 0); });"
             "</script></head><body><input id=f autofocus></body></html>"},
        };
        BookHeader header = SampleHeader();
        header.StartPage = "C:\\field.html";
        TMainForm* f = StartBook(entries, header);
        QTRY_VERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("field.html")));
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Ready")));
        QSignalSpy closed(f, &TMainForm::Closed);
        QWidget* view = PageWidget();
        view->setFocus();
        QVERIFY(WaitForFirstPaint());
        // The hold comes after load, focus and first paint, so that it delays only the answer to
        // the key and not the preparation.
        QVERIFY(HoldThePage(f, 900));
        QTest::keyClick(view, Qt::Key_Escape);
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Escape 1")));
        // A close that came after the page's answer would be missed without this extra time.
        QTest::qWait(300);
        QCOMPARE(closed.count(), 0);
        f->Exit1->trigger();
    }

    void escapeOnAStuckPage_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("quitShown");
        QTest::addColumn<bool>("closes");
        QTest::newRow("plain Escape") << int(Qt::NoModifier) << true << true;
        // These two rows show that giving up on a stuck page does not loosen the other conditions:
        // a modifier or a hidden quit button still keeps the window open.
        QTest::newRow("with Shift") << int(Qt::ShiftModifier) << true << false;
        QTest::newRow("Quit hidden") << int(Qt::NoModifier) << false << false;
    }

    // A page stuck in a script never answers: its Escape counts as one it left
    // alone, soon.
    void escapeOnAStuckPage()
    {
        QFETCH(int, modifiers);
        QFETCH(bool, quitShown);
        QFETCH(bool, closes);
        BookHeader header = SampleHeader();
        header.Flags[ShowQuitButton] = quitShown ? 1 : 0;
        TMainForm* f = StartSample(header);
        QTRY_VERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // The page is stuck only after its load has finished, as the wait for the load could not
        // succeed afterwards.
        QVERIFY(StickThePage(f));
        QSignalSpy closed(f, &TMainForm::Closed);
        QWidget* view = PageWidget();
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
        if (closes) {
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
            QVERIFY(Entries(tempPath).isEmpty());
            return;
        }
        // No signal tells that the window will stay open, so a fixed time has to pass. It must be
        // longer than the viewer waits for an answer, or the row would prove nothing.
        QTest::qWait(1500);
        QCOMPARE(closed.count(), 0);
        f->Exit1->trigger();
        QCOMPARE(closed.count(), 1);
    }

    // The first press already closes the window, and the three repeats reach a button of a closed
    // one. That they can be sent at all relies on the form staying alive after closing; the count
    // has to remain 1.
    void heldDownEscapeClosesOnce()
    {
        TMainForm* f = StartSample();
        QSignalSpy closed(f, &TMainForm::Closed);
        f->BackButton->setFocus();
        QTest::keyPress(f->BackButton, Qt::Key_Escape);
        for (int i = 0; i < 3; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(), true);
            QCoreApplication::sendEvent(f->BackButton, &repeat);
        }
        QCOMPARE(closed.count(), 1);
    }
};

WINDOW_SUITE("keys", TKeysTest);

#include "KeysTest.moc"
