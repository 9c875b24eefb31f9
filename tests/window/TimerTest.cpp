// The one-shot timer: the window options and the second navigation, in order.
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

// Checks what the start-up timer does to the window and in which order, for the four combinations
// of kept size and dialog border. The timer is stopped after start-up, the page is moved to
// second.html, and an event filter and a loadStarted handler are put in place before the timer
// runs again. Both write to one list, and each entry carries the window's state at that moment, so
// one comparison proves the order: frame, then maximising, then navigation. The remaining checks
// cover the final flags, sizes and position.
class TTimerTest : public TWindowFixture
{
    Q_OBJECT

private slots:
    // ---- The timer ---------------------------------------------------------

    void timerOrder_data()
    {
        QTest::addColumn<bool>("keepSize");
        QTest::addColumn<bool>("dialogBorder");
        // Rows are named for the effects, and maximising is the inverse of keepSize: "both" has
        // keepSize false and dialogBorder true.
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
        f->Timer1->stop();
        QCOMPARE(f->StartMaximized, !keepSize);
        QCOMPARE(f->DialogBorder, dialogBorder);
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        // The timer goes to index.html, so only from another page can the address show that
        // maximising came before the navigation.
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));

        QStringList effects;
        const auto noMaxBox = [f] { return !(f->windowFlags() & Qt::WindowMaximizeButtonHint); };
        struct Watch : QObject {
            std::function<void()> onState;
            int hides = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::WindowStateChange && onState)
                    onState();
                if (e->type() == QEvent::Hide)
                    ++hides;
                // False passes the event on, so the window still handles it as usual.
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
            if (f->isMaximized())
                effects << "maximised:" + state() + " on " + f->WebBrowser1->url().fileName();
        };
        f->installEventFilter(&watch);
        connect(f->WebBrowser1, &QWebEngineView::loadStarted, this, [&] { effects << "navigated:" + state(); });
        // Checked below to be true, which proves that a missing maximise box is the timer's work
        // and not start-up's.
        const bool maxBoxBefore = !noMaxBox();
        const QPoint placeBefore = f->pos();
        f->Timer1->start();
        QTRY_VERIFY_WITH_TIMEOUT(!effects.filter("navigated").isEmpty(), 10000);
        f->removeEventFilter(&watch);

        const QString frame = dialogBorder ? QStringLiteral(" framed") : QString();
        QStringList expected;
        if (!keepSize)
            expected << "maximised:" + frame + " maximised on second.html";
        // With keepSize false and dialogBorder true the list is "maximised: framed maximised on
        // second.html", then "navigated: framed maximised". With both reversed it is just
        // "navigated:".
        expected << "navigated:" + frame + (keepSize ? "" : " maximised");
        QCOMPARE(effects, expected);
        QVERIFY(maxBoxBefore);
        QCOMPARE(noMaxBox(), dialogBorder);
        QCOMPARE(!(f->windowFlags() & Qt::WindowMinimizeButtonHint), dialogBorder);
        // Equal minimum and maximum sizes are what stops the reader from resizing the window.
        QCOMPARE(f->minimumSize() == f->maximumSize(), dialogBorder);
        QCOMPARE(f->isMaximized(), !keepSize);
        QCOMPARE(f->StatusBar1->isSizeGripEnabled(), !dialogBorder);
        // The frame is applied to the window where it stands: it never leaves the
        // screen (a window manager would place it anew) and does not move.
        QCOMPARE(watch.hides, 0);
        // Maximising moves the window by itself, so the position is compared only when the size is
        // kept.
        if (keepSize)
            QCOMPARE(f->pos(), placeBefore);
        QVERIFY(f->isVisible());
        QVERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        QVERIFY(MessageTexts().isEmpty());
    }
};

// Registration runs during static initialisation, so main finds the suite under this name.
WINDOW_SUITE("timer", TTimerTest);

#include "TimerTest.moc"
