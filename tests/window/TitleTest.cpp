// The caption and the application title follow the page.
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

// Checks how a page's title reaches the window caption and the application title. One test loads
// real pages and waits for the caption, because the engine reports titles later. Another calls the
// static TitleText with no window at all, and the last hands texts straight to OnTitleChange and
// compares both titles at once.
class TTitleTest : public TWindowFixture
{
    Q_OBJECT

private slots:
    // ---- Title -------------------------------------------------------------

    void titleFollowsThePage()
    {
        TMainForm* f = StartSample();
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Contents")));
        QCOMPARE(QString::fromStdString(ApplicationTitle()), QStringLiteral("My Book - Contents"));
        // A page without a title is named by its file.
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/untitled.html");
        QVERIFY(WaitForCaption(QStringLiteral("My Book - untitled.html")));
        QCOMPARE(QString::fromStdString(ApplicationTitle()), QStringLiteral("My Book - untitled.html"));
    }

    void untitledPagesReportTheirPath()
    {
        const QUrl page = QUrl::fromLocalFile(QStringLiteral("/tmp/td0/pages/a.html"));
        // The file name, the full address and an empty string all count as having no title, and
        // each gives the local path. Only a text of the page's own, such as "Chapter", comes back
        // unchanged.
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
        // The folders differ from test to test, so the rows hold placeholders that the test fills
        // in. A path inside the unpack folder is cut to its file name, while one outside stays
        // whole.
        QTest::newRow("a path inside the book") << "<unpack>pages/second.html" << "My Book - second.html";
        QTest::newRow("a path outside") << "<book>" << "My Book - <book>";
        QTest::newRow("the unpack folder itself") << "<unpack>" << "My Book - ";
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
        // No event loop runs between this call and the comparisons, so the title of the page still
        // loading cannot come in between.
        f->WebBrowser1->OnTitleChange(text);
        QCOMPARE(f->windowTitle(), caption);
        QCOMPARE(QString::fromStdString(ApplicationTitle()), caption);
    }
};

WINDOW_SUITE("title", TTitleTest);

#include "TitleTest.moc"
