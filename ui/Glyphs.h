#pragma once

class QAbstractButton;

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ui {

// The normal look of a button glyph stored as a Windows bitmap (":/glyphs/...",
// or any image file): the bitmap holds numGlyphs images side by side, the left
// one is the normal look. With numGlyphs 0 the count is taken from the shape
// (a strip is a whole number of square images). Every pixel of the colour of
// the bitmap's bottom-left pixel comes out transparent. A null pixmap when the
// file cannot be read.
QPixmap LoadGlyph(const QString& path, int numGlyphs = 0);

// The same as an icon, for QAbstractButton::setIcon.
QIcon GlyphIcon(const QString& path, int numGlyphs = 0);

// Gives button the glyph, drawn at its own pixel size: a button draws its icon
// in a 16 x 16 box unless told otherwise, which blurs an 18 x 18 glyph.
void SetButtonGlyph(QAbstractButton* button, const QString& path, int numGlyphs = 0);

// The program's icon, the resource :/icons/MAINICON.ico.
QIcon ProgramIconResource();

// An icon drawn at its own size, as an image control shows it: the pixmap of the
// icon's first stored size (32 x 32 for the program icon), never scaled to a box.
QPixmap IconPixmapAtOwnSize(const QIcon& icon);

}  // namespace ui
