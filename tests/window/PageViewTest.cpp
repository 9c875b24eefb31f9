// The page view as readers expect of an embedded browser: its own keys, links
// that leave the book, new windows, a PDF and other downloads, printing to a PDF
// file, and the page's script boxes.
#include "StandInOpener.h"
#include "WindowFixture.h"

#include "app/BookLocator.h"
#include "app/MainUnit.h"
#include "platform/ReaderEnvironment.h"
#include "ui/WebBrowser.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// The smallest PDF a viewer shows: one page with one line of text.
std::string SmallPdf()
{
    // The body grows by appending, so its current size is the byte offset of whatever comes next.
    // The cross-reference table needs exactly those offsets.
    std::string body = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Notes where an object starts before writing it, then numbers it by how many have been noted,
    // so the first call writes object 1. The references such as "2 0 R" are fixed text, so the
    // calls below must keep their order.
    const auto object = [&](const std::string& text) {
        offsets.push_back(body.size());
        body += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
    };
    const std::string stream = "BT /F1 24 Tf 72 720 Td (Inside the book) Tj ET";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /Font << /F1 5 0 R >> >> >>");
    // The length is taken from the stream itself, so the line of text can change without a second
    // edit.
    object("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // Must be read before the table is appended, since startxref has to point at the word "xref".
    const size_t xref = body.size();
    // The count includes entry 0, the head of the free list, which is no object of its own: five
    // objects give "0 6".
    body += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        // A table entry is exactly 20 bytes: ten digits, a space, five digits, a space, "n", a
        // space and the newline. The buffer of 24 leaves room for the closing null.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        body += line;
    }
    body += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
          + std::to_string(xref) + "\n%%EOF\n";
    return body;
}

// The book behind these tests. They rely on its details: the element ids are what they click,
// "needle" stands twice and "haystack" once on the first page, and pages.zip is an empty archive
// of 4 + 18 = 22 bytes.
std::vector<TBookEntry> LinkBook()
{
    const std::string head = "<html><head><title>Links</title></head><body>";
    std::string longText;
    for (int i = 0; i < 400; ++i)
        longText += "<p>Line " + std::to_string(i) + " of a long page, with some words on it to print.</p>";
    return {
        {"index.html", "\\",
         head + "<p>needle one</p><p>needle two</p><p>haystack</p>"
                "<a id=web href='https://example.org/page'>web</a>"
                "<a id=mail href='mailto:reader@example.org'>mail</a>"
                "<a id=popup target=_blank href='https://example.org/popup'>popup</a>"
                "<a id=blank target=_blank href='pages/second.html'>blank</a>"
                "<a id=pdf href='files/inside.pdf'>pdf</a>"
                "<a id=zip href='files/pages.zip'>zip</a></body></html>"},
        {"second.html", "\\pages\\", "<html><head><title>Second page</title></head><body>two</body></html>"},
        {"long.html", "\\pages\\", "<html><head><title>Long</title></head><body>" + longText + "</body></html>"},
        {"inside.pdf", "\\files\\", SmallPdf()},
        {"pages.zip", "\\files\\", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
    };
}

} // namespace

// The tests drive a real window showing LinkBook and mostly wait on conditions rather than for
// fixed times, because the engine loads, selects, searches and downloads asynchronously.
class TPageViewTest : public TWindowFixture
{
    Q_OBJECT

    TMainForm* StartLinks()
    {
        // Opens LinkBook and waits until its first page has loaded, so that a test starts with
        // index.html as the current history entry.
        TMainForm* f = StartBook(LinkBook());
        // The checking macros leave the enclosing function with a plain return, which a function
        // returning a pointer cannot hold, hence the lambda. A failure here marks the test as
        // failed, but StartLinks still goes on and returns the form.
        [&] {
            QTRY_VERIFY(!f->Timer1->isActive());
            QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        }();
        PageWidget()->setFocus();
        return f;
    }

private slots:
    // Builds a history of two pages, index.html and then second.html, so that both Alt+Left and
    // Alt+Right have somewhere to go.
    void keysMoveReloadAndZoom()
    {
        TMainForm* f = StartLinks();
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        QTest::keyClick(PageWidget(), Qt::Key_Left, Qt::AltModifier);
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        QTest::keyClick(PageWidget(), Qt::Key_Right, Qt::AltModifier);
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_F5, Qt::NoModifier}, {Qt::Key_R, Qt::ControlModifier}}) {
            // The page is already second.html, so its name alone cannot prove a reload. The spy
            // must exist before the key is pressed to catch the new load starting.
            QSignalSpy started(f->WebBrowser1, &QWebEngineView::loadStarted);
            QTest::keyClick(PageWidget(), key, modifiers);
            QVERIFY(started.wait(10000));
            QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        }
        QTest::keyClick(PageWidget(), Qt::Key_Plus, Qt::ControlModifier);
        // Only the direction of the step is checked, with a margin of 0.05 around 1.0, so the size
        // of a zoom step may change. Ctrl+0 in between has to return to exactly 1.0, or the check
        // of Ctrl+Minus would start from the enlarged page.
        QVERIFY(f->WebBrowser1->zoomFactor() > 1.05);
        QTest::keyClick(PageWidget(), Qt::Key_0, Qt::ControlModifier);
        QCOMPARE(f->WebBrowser1->zoomFactor(), 1.0);
        QTest::keyClick(PageWidget(), Qt::Key_Minus, Qt::ControlModifier);
        QVERIFY(f->WebBrowser1->zoomFactor() < 0.95);
        // None of it said anything or closed the book.
        QVERIFY(MessageTexts().isEmpty());
        QVERIFY(f->isVisible());
    }

    // The same two-page history as for the keys, walked with the extra mouse buttons. The second
    // page has to be loaded first, or there would be nothing to go back to.
    void theMouseGoesBackAndForward()
    {
        TMainForm* f = StartLinks();
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/second.html");
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        QTest::mouseClick(PageWidget(), Qt::BackButton);
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        QTest::mouseClick(PageWidget(), Qt::ForwardButton);
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
    }

    void selectAllAndCopy()
    {
        StartLinks();
        // Text left on the clipboard from before could otherwise satisfy the last check without
        // any copying.
        QGuiApplication::clipboard()->clear();
        QVERIFY(WaitForFirstPaint());
        QTest::keyClick(PageWidget(), Qt::Key_A, Qt::ControlModifier);
        // The selection is made in the engine's own process, so it is polled from the page. Ctrl+C
        // must not be sent before it is there. "haystack" stands in the third paragraph, so
        // finding it shows that the selection reaches beyond the first lines.
        QTRY_VERIFY_WITH_TIMEOUT(Evaluate(QStringLiteral("getSelection().toString()")).toString().contains(
                                     QStringLiteral("haystack")),
                                 30000);
        QTest::keyClick(PageWidget(), Qt::Key_C, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().contains(QStringLiteral("haystack")), 30000);
    }

    void findBarCountsAndEscapeOnlyClosesIt()
    {
        TMainForm* f = StartLinks();
        QSignalSpy closed(f, &TMainForm::Closed);
        // The view's keys work wherever the focus is in the window: here a button has it.
        f->BackButton->setFocus();
        QTest::keyClick(f->BackButton, Qt::Key_F, Qt::ControlModifier);
        // Fetched only after Ctrl+F, the key that is to bring the bar up.
        TFindBar* bar = f->WebBrowser1->FindBar();
        QVERIFY(bar != nullptr);
        QVERIFY(bar->isVisible());
        QVERIFY(bar->Field->hasFocus());
        QTest::keyClicks(bar->Field, QStringLiteral("needle"));
        // The search answers asynchronously, so the count is polled. The two "needle" paragraphs
        // give "1 of 2"; Return steps on to "2 of 2" and Shift+Return steps back to "1 of 2".
        QTRY_COMPARE_WITH_TIMEOUT(bar->Count->text(), QStringLiteral("1 of 2"), 30000);
        QTest::keyClick(bar->Field, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(bar->Count->text(), QStringLiteral("2 of 2"), 10000);
        QTest::keyClick(bar->Field, Qt::Key_Return, Qt::ShiftModifier);
        QTRY_COMPARE_WITH_TIMEOUT(bar->Count->text(), QStringLiteral("1 of 2"), 30000);
        // Replaces the whole text at once with words that the page does not contain; Return then
        // makes sure that a search for them is asked for.
        bar->Field->setText(QStringLiteral("nowhere to be found"));
        QTest::keyClick(bar->Field, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(bar->Count->text(), QStringLiteral("No matches"), 10000);
        // Escape goes to the field while the bar is open. It has to hide the bar and stop there:
        // the spy made at the start shows that the window was not closed along with it.
        QTest::keyClick(bar->Field, Qt::Key_Escape);
        QVERIFY(!bar->isVisible());
        QCOMPARE(closed.count(), 0);
        QVERIFY(f->isVisible());
    }

    void ctrlPPrintsLikeTheMenu_data()
    {
        QTest::addColumn<bool>("printShown");
        QTest::newRow("Printing... shown") << true;
        QTest::newRow("Printing... hidden by the book") << false;
    }

    // Starts the book itself instead of through StartLinks, because the header has to carry the
    // print flag of the current row. The waiting and the focus are the same steps as there.
    void ctrlPPrintsLikeTheMenu()
    {
        QFETCH(bool, printShown);
        BookHeader header = SampleHeader();
        header.Flags[ShowPrint] = printShown ? 1 : 0;
        TMainForm* f = StartBook(LinkBook(), header);
        QTRY_VERIFY(!f->Timer1->isActive());
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        PageWidget()->setFocus();
        // Has to be in place before the key is sent: the dialog is modal, so without something to
        // cancel it the key click would not return.
        TModalProbe probe;   // cancels the dialog
        // The key's command runs inside its delivery: a dialog it opens is seen by
        // the time the key returns.
        QTest::keyClick(PageWidget(), Qt::Key_P, Qt::ControlModifier);
        // Gives a dialog or message that should not appear a moment to do so, which matters for
        // the row where printing is hidden and the expected list is empty.
        QTest::qWait(100);
        QCOMPARE(probe.Seen, printShown ? QStringList{QStringLiteral("QPrintDialog")} : QStringList());
        QVERIFY(MessageTexts().isEmpty());
    }

    void linksThatLeaveTheBookGoToTheDesktop()
    {
        TStandInOpener opener;
        TMainForm* f = StartLinks();
        const QUrl page = f->WebBrowser1->url();
        Click(QStringLiteral("web"));
        // The handler is a separate process that writes its record in its own time. Waiting for
        // each record before the next click keeps the list in the order of the clicks.
        QTRY_COMPARE_WITH_TIMEOUT(opener.Addresses().size(), 1, 10000);
        Click(QStringLiteral("mail"));
        QTRY_COMPARE_WITH_TIMEOUT(opener.Addresses().size(), 2, 10000);
        // This link asks for a new window, but its address is outside the book, so it too has to
        // reach the desktop and not the view.
        Click(QStringLiteral("popup"));
        QTRY_COMPARE_WITH_TIMEOUT(opener.Addresses().size(), 3, 10000);
        QCOMPARE(opener.Addresses(), (QStringList{QStringLiteral("https://example.org/page"),
                                                  QStringLiteral("mailto:reader@example.org"),
                                                  QStringLiteral("https://example.org/popup")}));
        // The book stayed on its page.
        QCOMPARE(f->WebBrowser1->url(), page);
        QVERIFY(!f->WebBrowser1->page()->isLoading());
        QVERIFY(MessageTexts().isEmpty());
    }

    // The desktop's handler inherits nothing of the viewer but its standard
    // streams. In a portable book the launcher notes the reader's own
    // LD_LIBRARY_PATH before it puts the runtime's libraries first; the handler
    // gets the reader's back while the viewer keeps its own. Without a note (a
    // plain book, or a note the launcher does not write) it gets the viewer's.
    // The same for the Qt variables the launcher sets aside (here QT_PLUGIN_PATH,
    // which the reader had set): back only beside the launcher's note.
    void outsideLinksGetTheReadersLibraries_data()
    {
        QTest::addColumn<QByteArray>("note");
        QTest::addColumn<QString>("handlerSees");
        QTest::addColumn<QString>("handlerQtSees");
        // The value may itself contain colons, so only the "set:" in front is taken off:
        // "set:/reader/lib:/opt/lib" has to arrive as "/reader/lib:/opt/lib".
        QTest::newRow("the reader's set") << QByteArray("set:/reader/lib:/opt/lib") << "/reader/lib:/opt/lib"
                                          << "/reader/qt/plugins";
        // Set but empty is not the same as unset: the handler has to see an empty variable here
        // and none at all in the next row.
        QTest::newRow("the reader's set and empty") << QByteArray("set:") << "" << "/reader/qt/plugins";
        QTest::newRow("the reader's unset") << QByteArray("unset") << "(unset)" << "/reader/qt/plugins";
        // A null array, not merely an empty one: the test tells the two apart with isNull and then
        // removes the variable instead of setting it.
        QTest::newRow("no note") << QByteArray() << "/runtime/lib" << "(unset)";
        QTest::newRow("not a launcher's note") << QByteArray("/reader/lib") << "/runtime/lib" << "(unset)";
    }

    void outsideLinksGetTheReadersLibraries()
    {
        QFETCH(QByteArray, note);
        QFETCH(QString, handlerSees);
        QFETCH(QString, handlerQtSees);
        // The optional keeps "was not set" apart from "was set to nothing", so the environment can
        // be put back exactly as it was.
        const std::optional<QByteArray> plugins =
            qEnvironmentVariableIsSet("QT_PLUGIN_PATH") ? std::optional(qgetenv("QT_PLUGIN_PATH")) : std::nullopt;
        const QByteArray qtNote = QByteArray::fromStdString(platform::ReaderVariableNote("QT_PLUGIN_PATH"));
        const std::optional<QByteArray> libraries =
            qEnvironmentVariableIsSet("LD_LIBRARY_PATH") ? std::optional(qgetenv("LD_LIBRARY_PATH")) : std::nullopt;
        TStandInOpener opener;
        // Set up before the first change to these variables, so a check that fails and returns
        // early still restores them for the tests that follow. It refers to the values saved
        // above, which therefore have to be declared before it.
        const auto restore = qScopeGuard([&] {
            platform::UseReaderLibraryPath({});
            if (libraries)
                qputenv("LD_LIBRARY_PATH", *libraries);
            else
                qunsetenv("LD_LIBRARY_PATH");
            // Needs no else branch: the test itself removes the variable and does not set it
            // again.
            if (plugins)
                qputenv("QT_PLUGIN_PATH", *plugins);
            qunsetenv(qtNote.constData());
        });
        // As the launcher leaves it: the reader's value noted, the variable gone.
        qunsetenv("QT_PLUGIN_PATH");
        qputenv(qtNote.constData(), "/reader/qt/plugins");
        qputenv("LD_LIBRARY_PATH", "/runtime/lib");
        if (note.isNull())
            qunsetenv(ReaderLibraryPathVariable);
        else
            qputenv(ReaderLibraryPathVariable, note);
        // Taking the note also removes it from the environment. The two checks below confirm this
        // for both notes, in the rows without a valid library note as well, so that no child
        // process inherits them.
        platform::UseReaderLibraryPath(platform::TakeReaderLibraryPath(ReaderLibraryPathVariable));
        QVERIFY(!qEnvironmentVariableIsSet(ReaderLibraryPathVariable));
        QVERIFY(!qEnvironmentVariableIsSet(qtNote.constData()));

        StartLinks();
        Click(QStringLiteral("web"));
        QTRY_COMPARE_WITH_TIMEOUT(opener.Runs().size(), 1, 10000);
        const TStandInOpener::TRun run = opener.Runs().first();
        QCOMPARE(run.Address, QStringLiteral("https://example.org/page"));
        QCOMPARE(run.Libraries, handlerSees);
        QCOMPARE(run.QtPlugins, handlerQtSees);
        QCOMPARE(run.Descriptors, QStringLiteral("0 1 2"));
        // The viewer's own environment, which its engine's helpers inherit, is untouched.
        QCOMPARE(qgetenv("LD_LIBRARY_PATH"), QByteArray("/runtime/lib"));
        QVERIFY(!qEnvironmentVariableIsSet("QT_PLUGIN_PATH"));
        QVERIFY(MessageTexts().isEmpty());
    }

    // Covers both ways a page asks for a new window, a link with target=_blank and window.open.
    // Either has to load in the existing view.
    void newWindowsOfTheBookOpenInTheView()
    {
        TMainForm* f = StartLinks();
        Run(QStringLiteral("document.getElementById('blank').click()"));
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        QVERIFY(WaitForCaption(QStringLiteral("My Book - Second page")));
        // Going back is needed before window.open, because its address is relative: from
        // second.html it would lead to pages/pages/second.html.
        f->BackButton->click();
        QVERIFY(WaitForLoad(QStringLiteral("index.html")));
        Run(QStringLiteral("window.open('pages/second.html')"));
        QVERIFY(WaitForLoad(QStringLiteral("second.html")));
        const QWidgetList windows = QApplication::topLevelWidgets();
        // Hidden top-level widgets may exist, so only the visible ones are counted. The main
        // window has to be the only one.
        QCOMPARE(std::count_if(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); }), 1);
    }

    void aPdfOfTheBookOpensInTheView()
    {
        TMainForm* f = StartLinks();
        // Watches the profile from before the click, so a PDF handed over as a download instead of
        // being shown would be counted.
        QSignalSpy downloads(f->WebBrowser1->page()->profile(), &QWebEngineProfile::downloadRequested);
        Run(QStringLiteral("document.getElementById('pdf').click()"));
        QVERIFY(WaitForLoad(QStringLiteral("inside.pdf")));
        QCOMPARE(downloads.count(), 0);
        QVERIFY(MessageTexts().isEmpty());
    }

    void otherDownloadsAreOfferedForSaving()
    {
        TMainForm* f = StartLinks();
        const QString target = work->filePath(QStringLiteral("saved.zip"));
        QString caption;
        QString suggested;
        // Answers the save dialog from inside its modal loop. The lambda writes to the variables
        // above by reference, so they have to outlive the probe.
        TModalProbe probe([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                caption = dialog->windowTitle();
                // Read before the target is selected below, which would replace the name that the
                // viewer suggested.
                suggested = dialog->selectedFiles().value(0);
                // Typed into the name field, as a reader would: selectFile alone can
                // lose the race with the dialog still reading its folder.
                dialog->selectFile(target);
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(target);
                // Called by name because accept is protected in QFileDialog.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
        Click(QStringLiteral("zip"));
        // Existence alone is not enough, since the file can be there before its content is. All 22
        // bytes have to have arrived. On a timeout the message lists the windows seen, which shows
        // whether the dialog came up at all.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(target) && QFile(target).size() == 22,
                                  qPrintable(QStringLiteral("modal windows seen: ") + probe.Seen.join(u',')), 60000);
        QCOMPARE(probe.Seen, QStringList{QStringLiteral("QFileDialog")});
        QCOMPARE(caption, QStringLiteral("Save As"));
        QCOMPARE(QFileInfo(suggested).fileName(), QStringLiteral("pages.zip"));
        QFile saved(target);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
        // The download must not have taken the reader off the page.
        QCOMPARE(f->WebBrowser1->url().fileName(), QStringLiteral("index.html"));
    }

    void printingToAPdfFileWritesText()
    {
        TMainForm* f = StartLinks();
        f->WebBrowser1->Navigate(f->UnpackDir + "pages/long.html");
        QVERIFY(WaitForLoad(QStringLiteral("long.html")));
        const QString file = work->filePath(QStringLiteral("printed.pdf"));
        // Held by a unique_ptr because PrintTo takes the printer over. After the move below, job
        // is empty and must not be used, so the file name is kept separately.
        auto job = std::make_unique<QPrinter>(QPrinter::HighResolution);
        job->setOutputFormat(QPrinter::PdfFormat);
        job->setOutputFileName(file);
        // Connected before printing starts, so the signal cannot be missed. Its second argument
        // tells whether the printing succeeded.
        QSignalSpy printed(f->WebBrowser1, &TWebBrowser::PdfPrinted);
        f->WebBrowser1->PrintTo(std::move(job));
        QVERIFY(printed.wait(30000));
        QCOMPARE(printed.first().at(1).toBool(), true);
        QFile pdf(file);
        QVERIFY(pdf.open(QIODevice::ReadOnly));
        const QByteArray bytes = pdf.readAll();
        QVERIFY(bytes.startsWith("%PDF"));
        // Text set in fonts, not pictures of the pages.
        QVERIFY(bytes.contains("/Font"));
        QVERIFY(!bytes.contains("/Subtype /Image"));
        // An upper bound of 1 MiB on the whole file; pages written as pictures would tend to be
        // far larger.
        QVERIFY2(bytes.size() < 1024 * 1024, QByteArray::number(bytes.size()).constData());
    }

    void scriptBoxesBearTheBookTitle()
    {
        TMainForm* f = StartLinks();
        QStringList seen;
        // The script stands still at each box until it is answered, so the boxes come one after
        // another and are noted in the order in which the script opens them.
        TModalProbe probe([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                seen << box->windowTitle() + ": " + box->text();
                box->button(QMessageBox::Ok)->click();
            } else if (auto* input = qobject_cast<QInputDialog*>(modal)) {
                seen << input->windowTitle() + ": " + input->labelText();
                // Replaces the default "x", so the caption shows that the typed text came back to
                // the script.
                input->setTextValue(QStringLiteral("typed"));
                QMetaObject::invokeMethod(input, "accept");
            }
        });
        Run(QStringLiteral("alert('Hello'); const sure = confirm('Sure?');"
                           " document.title = (sure ? 'confirmed ' : 'refused ') + prompt('Name?', 'x');"));
        // OK makes confirm return true and the prompt returns "typed", so the script sets the
        // title to "confirmed typed". That caption also shows that all three boxes have been
        // answered.
        QVERIFY(WaitForCaption(QStringLiteral("My Book - confirmed typed")));
        QCOMPARE(seen, (QStringList{QStringLiteral("My Book: Hello"), QStringLiteral("My Book: Sure?"),
                                    QStringLiteral("My Book: Name?")}));
        QVERIFY(f->isVisible());
    }
};

WINDOW_SUITE("pageview", TPageViewTest);

#include "PageViewTest.moc"
