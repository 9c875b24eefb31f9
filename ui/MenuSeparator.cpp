#include "MenuSeparator.h"

#include <QMenu>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include <algorithm>

namespace ui {
namespace {

// A separator is 9 pixels high at 96 pixels per inch, its line in the middle, as
// in the classic desktop menus; some styles make it 2 pixels, the line alone.
constexpr int SeparatorHeight = 9;

class TSeparatorStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget) const override
    {
        QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
        if (type == CT_MenuItem) {
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            if (item != nullptr && item->menuItemType == QStyleOptionMenuItem::Separator && item->text.isEmpty()) {
                const int dpi = widget != nullptr ? widget->logicalDpiY() : 96;
                size.setHeight(std::max(size.height(), (SeparatorHeight * dpi + 48) / 96));
            }
        }
        return size;
    }
};

}  // namespace

void KeepSeparatorsVisible(QMenu* menu)
{
    menu->setSeparatorsCollapsible(false);
    auto* style = new TSeparatorStyle();   // over the application's style
    style->setParent(menu);
    menu->setStyle(style);
}

}  // namespace ui
