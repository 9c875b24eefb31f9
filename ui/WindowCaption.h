#pragma once
// Empty captions on X11. Qt names a window whose title is empty after the program
// file instead; a book with an empty title is to show an empty caption.
class QWidget;

namespace ui {

// From now on, whenever window's title is empty, its X11 names are made empty too
// (after Qt has written its own). Does nothing on other platforms.
void KeepEmptyCaptions(QWidget* window);

}  // namespace ui
