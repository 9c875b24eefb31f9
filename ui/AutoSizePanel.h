#pragma once
// A toolbar holder that is as wide as what it holds: the right edge of its
// rightmost shown child plus its border width, and nothing at all once every
// child is hidden. Each toolbar button sits alone in one, 4 px into it, so the
// shown buttons pack from the left with 8 px between neighbours and a hidden one
// leaves no gap. Qt's layouts would keep the spacing of a hidden item's margins.
#include <QWidget>

class TAutoSizePanel : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int borderWidth READ BorderWidth WRITE setBorderWidth)

public:
    explicit TAutoSizePanel(QWidget* parent = nullptr);

    int BorderWidth() const { return borderWidth; }
    // Named as uic calls it for the property set in the .ui file.
    void setBorderWidth(int width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int borderWidth = 0;
};

// The toolbar strip: its shown children stand left to right in the order they
// were created, each at its own preferred width and the strip's height, whatever
// the strip's width. A strip narrower than its buttons cuts them off at its edge,
// as fixed positions would; a layout would squeeze every button instead.
class TToolbarStrip : public QWidget
{
    Q_OBJECT

public:
    explicit TToolbarStrip(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Arrange();
};
