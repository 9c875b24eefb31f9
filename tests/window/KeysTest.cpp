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
#include <QWebEngineHistory>

#include <functional>
#include <sys/stat.h>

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
        QSignalSpy closed(f, &TMainForm::Closed);
        // A focused button does not take Escape; it reaches the window.
        f->BackButton->setFocus();
        QTest::keyClick(f->BackButton, Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QCOMPARE(f->isVisible(), !closes);
        if (!closes) {
            // Quit in the menu still closes the window.
            f->Exit1->trigger();
            QCOMPARE(closed.count(), 1);
        }
        QVERIFY(f->UnpackDir.empty());
        QVERIFY(Entries(tempPath).isEmpty());
    }

    void escapeFromThePage()
    {
        TMainForm* f = StartSample();
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Contents")));
        QSignalSpy closed(f, &TMainForm::Closed);
        QWidget* page = f->WebBrowser1->focusProxy() ? f->WebBrowser1->focusProxy() : f->WebBrowser1;
        page->setFocus();
        QTest::keyClick(page, Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
    }
};

WINDOW_SUITE("keys", TKeysTest);

#include "KeysTest.moc"
