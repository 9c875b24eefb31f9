#pragma once
// A menu separator that shows wherever it stands, also as the first or last line
// of what a menu shows (a menu whose item above or below it is hidden).
class QMenu;

namespace ui {

// The menu keeps its separators (Qt drops one that would begin or end the menu)
// and draws each as a line with room above and below, so a separator next to the
// menu's frame does not melt into it.
void KeepSeparatorsVisible(QMenu* menu);

}  // namespace ui
