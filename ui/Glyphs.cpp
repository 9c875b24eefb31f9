#include "ui/Glyphs.h"

#include <QAbstractButton>
#include <QImage>

namespace ui {

QPixmap LoadGlyph(const QString& path, int numGlyphs)
{
    QImage strip(path);
    if (strip.isNull())
        return {};
    if (numGlyphs <= 0)
        numGlyphs = (strip.height() > 0 && strip.width() % strip.height() == 0 &&
                     strip.width() >= strip.height())
                        ? strip.width() / strip.height()
                        : 1;
    const int glyphWidth = strip.width() / numGlyphs;

    // Compare colours, not palette indices: a 16-colour palette may name the same
    // colour twice, and every pixel of that colour is meant to vanish.
    const QRgb transparent = strip.pixel(0, strip.height() - 1) | 0xff000000u;
    QImage glyph = strip.copy(0, 0, glyphWidth, strip.height())
                       .convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < glyph.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(glyph.scanLine(y));
        for (int x = 0; x < glyph.width(); ++x)
            if ((line[x] | 0xff000000u) == transparent)
                line[x] = qRgba(0, 0, 0, 0);
    }
    return QPixmap::fromImage(glyph);
}

QIcon GlyphIcon(const QString& path, int numGlyphs)
{
    return QIcon(LoadGlyph(path, numGlyphs));
}

void SetButtonGlyph(QAbstractButton* button, const QString& path, int numGlyphs)
{
    const QPixmap glyph = LoadGlyph(path, numGlyphs);
    button->setIcon(QIcon(glyph));
    button->setIconSize(glyph.deviceIndependentSize().toSize());
}

QIcon ProgramIconResource()
{
    return QIcon(QStringLiteral(":/icons/MAINICON.ico"));
}

QPixmap IconPixmapAtOwnSize(const QIcon& icon)
{
    const QList<QSize> sizes = icon.availableSizes();
    const QSize own = sizes.isEmpty() ? QSize(32, 32) : sizes.first();
    // At device pixel ratio 1: the icon's own pixels, not a copy scaled for the screen.
    return icon.pixmap(own, 1.0);
}

}  // namespace ui
