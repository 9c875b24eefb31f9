/*
 * Checks the About box as the reader meets it: its layout, colours, title and icon, the keys and
 * events that close it, and where it opens, together with the glyph and icon files of the program.
 * A fresh box is made before a test function or data row runs and destroyed after it, so showings
 * and moves do not carry over. Looks are read from live widgets and grabbed images. The picture
 * files are read both as raw bytes and as Qt loads them, so a wrong file can be told from a wrong
 * loader.
 */
#include "ui/AboutBoxUnit.h"
#include "ui/Glyphs.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <memory>

namespace {

// The header fields of a Windows bitmap file, read from its bytes, so the test
// sees what the file really is and not what Qt makes of it.
struct DibHeader {
    // While this is false the other fields keep their zeros and mean nothing.
    bool valid = false;
    qint32 width = 0;
    // Signed, as the format allows a negative height for rows stored top-down; comparing it with a
    // positive size therefore also demands bottom-up rows.
    qint32 height = 0;
    quint16 bitCount = 0;
    quint32 compression = 0;
    quint32 coloursUsed = 0;
    quint32 pixelOffset = 0;
    qsizetype fileSize = 0;
};

// Reads a T at any offset, aligned or not, without a bounds check: offset + sizeof(T) must lie
// within bytes, so callers test the size first.
template <typename T>
T LittleEndianAt(const QByteArray& bytes, qsizetype offset)
{
    return qFromLittleEndian<T>(bytes.constData() + offset);
}

DibHeader ReadBmpHeader(const QByteArray& bytes)
{
    DibHeader h;
    // 54 bytes are the 14-byte file header and the 40-byte info header, whose first field is its
    // own size. The length is tested first, so the reads at fixed offsets below, the last ending
    // at byte 50, stay inside the array.
    if (bytes.size() < 54 || !bytes.startsWith("BM") || LittleEndianAt<quint32>(bytes, 14) != 40)
        return h;
    h.valid = true;
    h.fileSize = bytes.size();
    h.pixelOffset = LittleEndianAt<quint32>(bytes, 10);
    h.width = LittleEndianAt<qint32>(bytes, 18);
    h.height = LittleEndianAt<qint32>(bytes, 22);
    h.bitCount = LittleEndianAt<quint16>(bytes, 28);
    h.compression = LittleEndianAt<quint32>(bytes, 30);
    h.coloursUsed = LittleEndianAt<quint32>(bytes, 46);
    return h;
}

// A file that cannot be opened gives an empty array, which the callers then reject by its size or
// header.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// What the About command does before each showing.
void FillInLikeTheAboutCommand(TAboutBox& box, const QString& title)
{
    box.ProductName->setText(title);
    box.ProgramIcon->setPixmap(ui::IconPixmapAtOwnSize(ui::ProgramIconResource()));
}

// The result -1 is neither Accepted (1) nor Rejected (0), so a test that compares what exec
// returned fails. The timer belongs to the box and goes with it; it is not cancelled when a
// showing ends, so a second showing is still cut short by the first one's timer.
void CloseSoon(TAboutBox& box)
{
    // A safety net, so a box that ignores its keys fails the test instead of hanging it.
    QTimer::singleShot(5000, &box, [&box] { box.done(-1); });
}

}  // namespace

// Qt Test finds its work by slot name: init and cleanup run around a test function, once per row
// where it has data, and a slot ending in _data fills the table for the function of the same name.
class AboutBoxTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void titleSizeAndFrame();
    void controlsStandWhereLaidOut_data();
    void controlsStandWhereLaidOut();
    void panelIsFramedAndPeach();
    void productNameIsBoldBlackOneLine_data();
    void productNameIsBoldBlackOneLine();
    void iconShownAtItsOwnSizeInTheCorner();
    void okIsTheDefaultButtonAndEnterAccepts();
    void escapeLeavesTheBoxOpenTheCloseBoxCloses();
    void screenCenterPosition_data();
    void screenCenterPosition();
    void firstShowingCentredLaterShowingsStayPut();

    void glyphResources_data();
    void glyphResources();
    void glyphLoaderUsesTheCornerColourAndTheLeftImage();
    void programIconResource();

private:
    std::unique_ptr<TAboutBox> box;
};

void AboutBoxTest::init()
{
    box = std::make_unique<TAboutBox>();
}

void AboutBoxTest::cleanup()
{
    box.reset();
    // Read only after the reset, since it is the box's destruction that has to leave the global
    // pointer null.
    QCOMPARE(AboutBox, nullptr);
}

void AboutBoxTest::titleSizeAndFrame()
{
    QCOMPARE(AboutBox, box.get());
    QCOMPARE(box->windowTitle(), QString::fromUtf8(ProductTitle));
    QVERIFY(!box->windowTitle().isEmpty());
    QCOMPARE(box->ProductName->text(), QString::fromUtf8(ProductTitle));

    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    QCOMPARE(box->size(), QSize(298, 213));
    // Equal minimum and maximum sizes are what keep the reader from resizing the box.
    QCOMPARE(box->minimumSize(), QSize(298, 213));
    QCOMPARE(box->maximumSize(), QSize(298, 213));
    QVERIFY(!box->isSizeGripEnabled());

    const Qt::WindowFlags flags = box->windowFlags();
    // The type is masked out and compared whole: Qt::Dialog shares a bit with Qt::Window, so a
    // plain flags & Qt::Dialog would be non-zero for an ordinary window too.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));

    // A long title leaves the box's size alone.
    FillInLikeTheAboutCommand(*box, QString(300, QLatin1Char('W')));
    // Shown afresh, so a size worked out anew for the long title would be seen here.
    box->hide();
    box->show();
    QCOMPARE(box->size(), QSize(298, 213));
    // The command fills in the label alone; the window's caption must not follow it.
    QCOMPARE(box->windowTitle(), QString::fromUtf8(ProductTitle));
}

void AboutBoxTest::controlsStandWhereLaidOut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("Panel1") << "Panel1" << "AboutBox" << QRect(8, 8, 281, 161);
    QTest::newRow("ProgramIcon") << "ProgramIcon" << "Panel1" << QRect(8, 16, 33, 33);
    QTest::newRow("Comments") << "Comments" << "Panel1" << QRect(8, 104, 257, 41);
    QTest::newRow("BitBtn1") << "BitBtn1" << "AboutBox" << QRect(107, 180, 83, 25);
    // The auto-sized labels keep their top-left corner; their size follows the text.
    QTest::newRow("ProductName") << "ProductName" << "Panel1" << QRect(56, 16, -1, -1);
    QTest::newRow("Copyright") << "Copyright" << "Panel1" << QRect(8, 80, -1, -1);
}

void AboutBoxTest::controlsStandWhereLaidOut()
{
    QFETCH(QString, name);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    auto* w = box->findChild<QWidget*>(name);
    // A failed check returns from the test function, so the lines below can use w without another
    // null test.
    QVERIFY(w);
    // Positions count from the parent, so the parent is checked before the geometry. ProgramIcon
    // at (8, 16) in a panel at (8, 8) stands at (16, 24) in the box.
    QCOMPARE(w->parentWidget()->objectName(), parentName);
    // A row with width -1 leaves the size open, and only the corner is compared.
    if (geometry.width() < 0)
        QCOMPARE(w->pos(), geometry.topLeft());
    else
        QCOMPARE(w->geometry(), geometry);

    // The members are the controls of the stored layout.
    const QWidget* members[] = {box->Panel1, box->ProgramIcon, box->ProductName,
                                box->Copyright, box->Comments, box->BitBtn1};
    QVERIFY(std::find(std::begin(members), std::end(members), w) != std::end(members));
}

void AboutBoxTest::panelIsFramedAndPeach()
{
    // Box with a line width of 1 and no middle line makes a frame two pixels thick: one dark and
    // one light line on the left, with the inside starting at column 2.
    QCOMPARE(box->Panel1->frameShape(), QFrame::Box);
    QCOMPARE(box->Panel1->frameShadow(), QFrame::Sunken);
    QCOMPARE(box->Panel1->lineWidth(), 1);
    QCOMPARE(box->Panel1->midLineWidth(), 0);

    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    // The sample points avoid the controls: (3, 150) lies left of them and below Comments, which
    // ends at row 145, and (270, 60) lies right of its edge at column 265. The image is in device
    // pixels, so these match the layout only at a scale of one.
    const QImage panel = box->Panel1->grab().toImage();
    // A sunken line outside a raised one: dark, then light, then the peach inside.
    const QColor outer = panel.pixelColor(0, 60);
    const QColor inner = panel.pixelColor(1, 60);
    QVERIFY2(outer.lightness() < inner.lightness(), "the frame should look etched in");
    QCOMPARE(panel.pixelColor(3, 150), QColor(240, 202, 166));
    QCOMPARE(panel.pixelColor(270, 60), QColor(240, 202, 166));

    // The box around the panel keeps the button-face colour.
    const QImage whole = box->grab().toImage();
    // The panel starts at (8, 8), so this point is on the box itself.
    QCOMPARE(whole.pixelColor(2, 2), box->palette().color(QPalette::Window));
}

void AboutBoxTest::productNameIsBoldBlackOneLine_data()
{
    QTest::addColumn<QString>("title");
    QTest::newRow("empty") << QString();
    QTest::newRow("ordinary") << QStringLiteral("A Walk Through the Lantern Garden");
    QTest::newRow("wider than the panel")
        << QStringLiteral("An Uncommonly Long Title That Goes On And On Far Past The Panel's Edge");
}

void AboutBoxTest::productNameIsBoldBlackOneLine()
{
    QFETCH(QString, title);

    // Taken before the title is filled in, to have something to compare with once the label has
    // grown.
    const QRect commentsBefore = box->Comments->geometry();
    FillInLikeTheAboutCommand(*box, title);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));

    QLabel* label = box->ProductName;
    QCOMPARE(label->text(), title);
    QVERIFY(label->isVisible());
    QVERIFY(label->font().bold());
    QVERIFY(!box->Copyright->font().bold());
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::black));
    QVERIFY(!label->wordWrap());

    // Sized to the text on one line, starting where it was laid out.
    const QFontMetrics fm(label->font());
    QCOMPARE(label->pos(), QPoint(56, 16));
    // Holds for the empty title as well: the label keeps the height of one line though it has no
    // text.
    QCOMPARE(label->height(), fm.height());
    QVERIFY(label->width() >= fm.horizontalAdvance(title));
    // Picks out the long row (70 characters; the ordinary title has 33). right() is x + width - 1,
    // so from x = 56 the label must be at least 227 wide to pass the panel's 281: 56 + 227 - 1 =
    // 282.
    if (title.size() > 40)
        QVERIFY(label->geometry().right() > box->Panel1->width());  // cut off by the panel

    // The rest of the box is not moved by the title.
    QCOMPARE(box->Comments->geometry(), commentsBefore);
    QCOMPARE(box->size(), QSize(298, 213));
}

void AboutBoxTest::iconShownAtItsOwnSizeInTheCorner()
{
    FillInLikeTheAboutCommand(*box, QStringLiteral("Book"));
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));

    QCOMPARE(box->ProgramIcon->pixmap().size(), QSize(32, 32));
    QVERIFY(!box->ProgramIcon->hasScaledContents());

    // Both images are brought to one format first, because QImage counts images of different
    // formats as unequal even when they look the same.
    const QImage icon = QImage(QStringLiteral(":/icons/MAINICON.ico")).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(icon.size(), QSize(32, 32));
    const QImage panel = box->Panel1->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = box->ProgramIcon->pos();
    // Drawn pixel for pixel in the top-left corner of the 33 x 33 area...
    QCOMPARE(panel.copy(QRect(at, QSize(32, 32))), icon);
    // ...so the 33rd column and row show the panel's colour.
    for (int i = 0; i < 33; ++i) {
        // With the icon at (8, 16) these are column 40 and row 48 of the panel. A label that
        // scaled or centred the icon would put icon pixels there.
        QCOMPARE(panel.pixelColor(at.x() + 32, at.y() + i), QColor(240, 202, 166));
        QCOMPARE(panel.pixelColor(at.x() + i, at.y() + 32), QColor(240, 202, 166));
    }
}

void AboutBoxTest::okIsTheDefaultButtonAndEnterAccepts()
{
    QCOMPARE(box->BitBtn1->text(), QStringLiteral("OK"));
    QVERIFY(box->BitBtn1->isDefault());
    QVERIFY(!box->BitBtn1->icon().isNull());
    QCOMPARE(box->BitBtn1->iconSize(), QSize(18, 18));

    // The second round shows that the same box can be filled in and run again after it was
    // accepted.
    for (int showing = 0; showing < 2; ++showing) {
        FillInLikeTheAboutCommand(*box, QStringLiteral("Book"));
        bool wasOpen = false;
        // Must be set before exec, which blocks until the box closes; the timer fires inside
        // exec's own event loop. Capturing wasOpen by reference works because exec returns before
        // the variable goes out of scope.
        QTimer::singleShot(0, box.get(), [&] {
            wasOpen = box->isVisible();
            QWidget* focus = QApplication::focusWidget();
            QTest::keyClick(focus ? focus : box.get(), Qt::Key_Return);
        });
        CloseSoon(*box);
        // The key has to be what closed the box: the safety net would give -1 here.
        QCOMPARE(box->exec(), int(QDialog::Accepted));
        QVERIFY(wasOpen);
        QVERIFY(!box->isVisible());
    }
}

void AboutBoxTest::escapeLeavesTheBoxOpenTheCloseBoxCloses()
{
    bool openAfterEscape = false;
    // Escape goes to the focused control and then to the box itself, so neither a button's key
    // handling nor the dialog's own may close it. Pending events are run before visibility is
    // read, so a close that was merely queued counts too.
    QTimer::singleShot(0, box.get(), [&] {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : box.get(), Qt::Key_Escape);
        QTest::keyClick(box.get(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        openAfterEscape = box->isVisible();
        // The close box sends a close event, which still closes the box.
        box->close();
    });
    CloseSoon(*box);
    // A box closed by Escape would normally return Rejected as well, so this result proves nothing
    // about the key; openAfterEscape does, and it stays false if the timer never ran.
    QCOMPARE(box->exec(), int(QDialog::Rejected));
    QVERIFY(openAfterEscape);
    QVERIFY(!box->isVisible());
}

void AboutBoxTest::screenCenterPosition_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("expected");

    // Half of what is left over on each axis: (800 - 300) / 2 = 250 and (600 - 200) / 2 = 200.
    QTest::newRow("even") << QRect(0, 0, 800, 600) << QSize(300, 200) << QPoint(250, 200);
    // 801 - 298 = 503, and half of it, 251.5, becomes 251.
    QTest::newRow("odd differences round down") << QRect(0, 0, 801, 601) << QSize(298, 213)
                                                 << QPoint(251, 194);
    QTest::newRow("exactly the screen") << QRect(0, 0, 298, 213) << QSize(298, 213) << QPoint(0, 0);
    // 250 - 298 is negative, so x is raised to the screen's left edge, while y is still centred:
    // (600 - 213) / 2 = 193. The axes are treated apart.
    QTest::newRow("wider than the screen") << QRect(0, 0, 250, 600) << QSize(298, 213)
                                           << QPoint(0, 193);
    QTest::newRow("taller than the screen") << QRect(0, 0, 800, 101) << QSize(298, 213)
                                            << QPoint(251, 0);
    // -1 / 2 is 0 toward zero; either way it is raised to the edge.
    QTest::newRow("one pixel too large") << QRect(0, 0, 297, 212) << QSize(298, 213) << QPoint(0, 0);
    // The screen's own origin is added to the centred offset: (1280 - 298) / 2 = 491 and (1024 -
    // 213) / 2 = 405.
    QTest::newRow("second monitor") << QRect(1920, 0, 1280, 1024) << QSize(298, 213)
                                    << QPoint(1920 + 491, 405);
    QTest::newRow("monitor left of the primary") << QRect(-1024, 100, 1024, 768) << QSize(298, 213)
                                                 << QPoint(-1024 + 363, 100 + 277);
    // The limit is the monitor's own corner, not zero: a result of (0, 0) would lie off this
    // monitor.
    QTest::newRow("too large on an offset monitor") << QRect(-200, -100, 200, 100) << QSize(298, 213)
                                                    << QPoint(-200, -100);
}

void AboutBoxTest::screenCenterPosition()
{
    QFETCH(QRect, screen);
    QFETCH(QSize, window);
    QFETCH(QPoint, expected);
    QCOMPARE(ui::ScreenCenterPosition(screen, window), expected);
}

void AboutBoxTest::firstShowingCentredLaterShowingsStayPut()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    // The outer size includes the window manager's frame, which is known only once the window is
    // up, hence the wait before it.
    const QSize outer = box->frameGeometry().size();
    QCOMPARE(box->frameGeometry().topLeft(),
             QPoint(screen.x() + (screen.width() - outer.width()) / 2,
                    screen.y() + (screen.height() - outer.height()) / 2));
    box->accept();
    QVERIFY(!box->isVisible());

    // The reader moves the box; the next showing opens it there, not centred again.
    const QPoint moved(37, 21);
    box->show();
    // move and pos both speak of the outer corner, frame included, so the same point can be
    // compared below.
    box->move(moved);
    box->close();
    // Two showings, as the first follows close() and the second follows accept(); neither way of
    // ending may bring the centring back.
    for (int showing = 0; showing < 2; ++showing) {
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QCOMPARE(box->pos(), moved);
        box->accept();
    }
}

void AboutBoxTest::glyphResources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("bitmapSize");
    QTest::addColumn<int>("bitsPerPixel");
    // How many square pictures stand side by side in the strip: 32 x 16 with two images gives two
    // of 16 x 16.
    QTest::addColumn<int>("images");
    QTest::addColumn<QColor>("transparent");

    const QColor olive(128, 128, 0);
    QTest::newRow("Back") << ":/glyphs/BackButton.bmp" << QSize(32, 16) << 4 << 2 << olive;
    QTest::newRow("Forward") << ":/glyphs/FwdButton.bmp" << QSize(32, 16) << 4 << 2 << olive;
    QTest::newRow("Home") << ":/glyphs/HomeBtn.bmp" << QSize(16, 16) << 24 << 1 << QColor(Qt::white);
    QTest::newRow("Reload") << ":/glyphs/ReloadButton.bmp" << QSize(36, 18) << 4 << 2 << olive;
    QTest::newRow("Quit") << ":/glyphs/QuitBtn.bmp" << QSize(36, 18) << 4 << 2 << olive;
    QTest::newRow("OK") << ":/glyphs/OK.bmp" << QSize(36, 18) << 4 << 2 << olive;
}

void AboutBoxTest::glyphResources()
{
    QFETCH(QString, path);
    QFETCH(QSize, bitmapSize);
    QFETCH(int, bitsPerPixel);
    QFETCH(int, images);
    QFETCH(QColor, transparent);

    // A genuine uncompressed Windows DIB of the stated size and depth.
    const QByteArray bytes = ReadAll(path);
    const DibHeader h = ReadBmpHeader(bytes);
    QVERIFY2(h.valid, qPrintable(path));
    QCOMPARE(QSize(h.width, h.height), bitmapSize);
    QCOMPARE(int(h.bitCount), bitsPerPixel);
    QCOMPARE(h.compression, 0u);
    const int paletteSize = bitsPerPixel == 4 ? 16 : 0;
    // The format lets a 4-bit file write 0 here for a full palette; these files must state 16
    // outright, and the 24-bit one 0.
    QCOMPARE(h.coloursUsed, quint32(paletteSize));
    // Rows are padded to whole 4-byte units. A row of 36 pixels at 4 bits is 144 bits, (144 + 31)
    // / 32 = 5 units, so 20 bytes; with the pixels starting at 14 + 40 + 64 = 118, the file is 118
    // + 20 * 18 = 478 bytes long.
    const qsizetype stride = ((h.width * h.bitCount + 31) / 32) * 4;
    QCOMPARE(qsizetype(h.pixelOffset), qsizetype(14 + 40 + paletteSize * 4));
    QCOMPARE(h.fileSize, qsizetype(h.pixelOffset) + stride * h.height);

    // As Qt loads it: a 16-colour palette image, or true colour.
    const QImage strip(path);
    QCOMPARE(strip.size(), bitmapSize);
    if (bitsPerPixel == 4) {
        QCOMPARE(strip.format(), QImage::Format_Indexed8);
        QCOMPARE(strip.colorCount(), 16);
    } else {
        QCOMPARE(strip.depth(), 32);
        QVERIFY(!strip.hasAlphaChannel());
    }
    // The pictures are square, so the strip's height is also the width of one, and (0, side - 1)
    // is the bottom-left pixel whose colour is to vanish.
    const int side = bitmapSize.height();
    QCOMPARE(strip.pixelColor(0, side - 1), transparent);

    // The normal look: the left image, the corner colour gone, every other pixel kept.
    const QImage glyph = ui::LoadGlyph(path).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(glyph.size(), QSize(side, side));
    QVERIFY(glyph.hasAlphaChannel());
    int clear = 0, solid = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const QColor source = strip.pixelColor(x, y);
            const QColor shown = glyph.pixelColor(x, y);
            if (source == transparent) {
                QCOMPARE(shown.alpha(), 0);
                ++clear;
            } else {
                QCOMPARE(shown, source);
                ++solid;
            }
        }
    // Both counts guard the loop above, which would also pass on a picture that is wholly blank or
    // has nothing transparent.
    QVERIFY(clear > 0);
    QVERIFY2(solid >= side, "the glyph should show a picture");
    // The call without a count must reach the same picture as the one told the number, for the
    // strips of two and for the single Home image.
    QCOMPARE(ui::LoadGlyph(path, images).toImage().convertToFormat(QImage::Format_ARGB32), glyph);

    if (images == 2) {
        // The disabled look differs from the normal one and is a grey outline.
        const QImage right = strip.copy(side, 0, side, side).convertToFormat(QImage::Format_RGB32);
        QVERIFY(right != strip.copy(0, 0, side, side).convertToFormat(QImage::Format_RGB32));
        bool grey = false;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const QColor c = right.pixelColor(x, y);
                QVERIFY2(c == transparent || c == QColor(128, 128, 128) || c == QColor(Qt::white),
                         "the disabled look is drawn in grey and white only");
                grey = grey || c == QColor(128, 128, 128);
            }
        // White alone would pass the colour check above, so at least one grey pixel is asked for.
        QVERIFY(grey);
    }
}

void AboutBoxTest::glyphLoaderUsesTheCornerColourAndTheLeftImage()
{
    // A strip of two 4 x 4 images: the left one blue with a red dot and one olive
    // pixel, the right one all green. The bottom-left pixel is blue, so blue, not
    // olive, must vanish.
    QImage strip(8, 4, QImage::Format_RGB32);
    strip.fill(QColor(0, 0, 255));
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
            strip.setPixelColor(x, y, QColor(0, 128, 0));
    strip.setPixelColor(1, 1, QColor(255, 0, 0));
    strip.setPixelColor(2, 2, QColor(128, 128, 0));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("strip.bmp"));
    QVERIFY(strip.save(path, "BMP"));

    // No count is given: a strip 8 wide and 4 high has to be taken as two images and cut to its
    // left half.
    const QImage glyph = ui::LoadGlyph(path).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(glyph.size(), QSize(4, 4));
    QCOMPARE(glyph.pixelColor(1, 1), QColor(255, 0, 0));
    QCOMPARE(glyph.pixelColor(2, 2), QColor(128, 128, 0));
    QCOMPARE(glyph.pixelColor(0, 3).alpha(), 0);
    // Blue at the opposite corner goes as well, so the colour is cleared across the image and not
    // just at the pixel it was taken from.
    QCOMPARE(glyph.pixelColor(3, 0).alpha(), 0);

    // Told it holds one image, the whole strip is the glyph.
    const QImage whole = ui::LoadGlyph(path, 1).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(whole.size(), QSize(8, 4));
    // Column 6 belongs to the right half, which the default call cuts off.
    QCOMPARE(whole.pixelColor(6, 1), QColor(0, 128, 0));

    // A file that does not exist yields a null pixmap, which callers can test for.
    QVERIFY(ui::LoadGlyph(dir.filePath(QStringLiteral("missing.bmp"))).isNull());
}

void AboutBoxTest::programIconResource()
{
    // The file: one 32 x 32 image of 16 colours, 4 bits a pixel.
    const QByteArray ico = ReadAll(QStringLiteral(":/icons/MAINICON.ico"));
    // A 6-byte directory and one 16-byte entry; the last fixed read, four bytes at 18, ends
    // exactly at 22.
    QVERIFY(ico.size() >= 22);
    QCOMPARE(LittleEndianAt<quint16>(ico, 0), quint16(0));
    // Type 1 marks an icon, where 2 would be a cursor; the next word is the number of images.
    QCOMPARE(LittleEndianAt<quint16>(ico, 2), quint16(1));
    QCOMPARE(LittleEndianAt<quint16>(ico, 4), quint16(1));
    QCOMPARE(quint8(ico[6]), quint8(32));
    QCOMPARE(quint8(ico[7]), quint8(32));
    QCOMPARE(quint8(ico[8]), quint8(16));
    QCOMPARE(LittleEndianAt<quint16>(ico, 12), quint16(4));
    const quint32 imageSize = LittleEndianAt<quint32>(ico, 14);
    const quint32 imageOffset = LittleEndianAt<quint32>(ico, 18);
    // Ties offset and size to the end of the file before the offset is used to read the image's
    // own header: the single image must be the last thing in it.
    QCOMPARE(qsizetype(imageOffset + imageSize), ico.size());
    QCOMPARE(LittleEndianAt<qint32>(ico, imageOffset + 4), 32);
    QCOMPARE(LittleEndianAt<qint32>(ico, imageOffset + 8), 64);  // picture and mask
    QCOMPARE(LittleEndianAt<quint16>(ico, imageOffset + 14), quint16(4));

    // As loaded: 32 x 32, no transparent pixel, more than one colour.
    const QIcon icon = ui::ProgramIconResource();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    const QImage image = ui::IconPixmapAtOwnSize(icon).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), QSize(32, 32));
    QSet<QRgb> colours;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Full opacity throughout means that the icon's mask hides no pixel.
            QCOMPARE(qAlpha(image.pixel(x, y)), 255);
            colours.insert(image.pixel(x, y));
        }
    QVERIFY(colours.size() > 4);
    // Four bits a pixel can name no more than 16 colours, so a larger count would mean that
    // loading had blended or scaled the picture.
    QVERIFY(colours.size() <= 16);
}

// Supplies main with a QApplication, which the widgets need. The moc include below is required
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(AboutBoxTest)
#include "AboutBoxTest.moc"
