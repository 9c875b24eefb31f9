#include "ui/AboutBoxUnit.h"

#include "ui/Glyphs.h"
#include "ui/Placement.h"
#include "ui/ProductInfo.h"
#include "ui/WindowFrame.h"
// The generated form names its dialog parameter after the form, AboutBox, which
// shadows the global of the same name on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_AboutBox.h"
#pragma GCC diagnostic pop

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <algorithm>

TAboutBox* AboutBox = nullptr;

namespace {

constexpr QSize ClientSize(298, 213);
// Panel1's light peach.
constexpr QRgb PanelColour = qRgb(240, 202, 166);

QScreen* ScreenToCentreOn(const QWidget* box)
{
    // The box goes onto the monitor where the reader is working: the active
    // window's, else the owner's, else the primary one.
    if (const QWidget* active = QApplication::activeWindow(); active && active != box)
        if (QScreen* s = active->screen())
            return s;
    if (const QWidget* owner = box->parentWidget())
        if (QScreen* s = owner->window()->screen())
            return s;
    return QGuiApplication::primaryScreen();
}

// The title and the credit size themselves to their text on one line. QLabel
// does that only inside a layout, and the About command sets the title just
// before showing, so they are fitted on every showing. A title wider than the
// panel simply runs past its edge and is cut off there.
void FitLabels(TAboutBox& box)
{
    box.ProductName->adjustSize();
    box.Copyright->adjustSize();
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent)
    : QDialog(parent)
{
    Ui::AboutBox ui;
    ui.setupUi(this);
    Panel1 = ui.Panel1;
    ProgramIcon = ui.ProgramIcon;
    ProductName = ui.ProductName;
    Copyright = ui.Copyright;
    Comments = ui.Comments;
    BitBtn1 = ui.BitBtn1;

    // A dialog frame: a close box, no minimise or maximise box, no help button,
    // and a size the reader cannot change.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(ClientSize);
    setSizeGripEnabled(false);
    setWindowTitle(QString::fromUtf8(ProductTitle));

    QPalette panelPalette = Panel1->palette();
    panelPalette.setColor(QPalette::Window, QColor(PanelColour));
    Panel1->setPalette(panelPalette);

    QPalette titlePalette = ProductName->palette();
    titlePalette.setColor(QPalette::WindowText, Qt::black);
    ProductName->setPalette(titlePalette);
    ProductName->setText(QString::fromUtf8(ProductTitle));

    ProgramIcon->setPixmap(ui::IconPixmapAtOwnSize(ui::ProgramIconResource()));
    ui::SetButtonGlyph(BitBtn1, QStringLiteral(":/glyphs/OK.bmp"), 2);

    FitLabels(*this);
    AboutBox = this;
}

TAboutBox::~TAboutBox()
{
    if (AboutBox == this)
        AboutBox = nullptr;
}

void TAboutBox::setVisible(bool visible)
{
    if (visible && !isVisible()) {
        FitLabels(*this);
        if (!PlacedOnce) {
            PlacedOnce = true;
            // The frame is what is centred, the frame the window manager will
            // put around the box (asked of it before the box is mapped: Qt knows
            // it only afterwards). The client area is then placed inside it, as
            // a move of a window not yet framed would put the client area's
            // corner where the frame's belongs.
            // Where Qt knows the frame already (or nobody frames the box), a
            // move puts the frame's corner in place.
            create();
            QMargins frame = ui::WindowFrameExtents(this);
            const bool framedByManager = !frame.isNull();
            if (const QWindow* window = windowHandle(); window && !framedByManager)
                frame = window->frameMargins();
            const QSize outer = size().grownBy(frame);
            if (QScreen* screen = ScreenToCentreOn(this)) {
                const QPoint place = ui::ScreenCenterPosition(screen->geometry(), outer);
                if (framedByManager)
                    setGeometry(ui::ClientAreaInside(QRect(place, outer), frame));
                else
                    move(place);
            }
        }
        // Later showings keep the place the box had when it was last closed.
    }
    QDialog::setVisible(visible);
}

void TAboutBox::keyPressEvent(QKeyEvent* event)
{
    // The box has no cancel button, so Escape does nothing here. The close box,
    // the window menu and Alt+F4 still close it (as Cancel) through closeEvent.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
