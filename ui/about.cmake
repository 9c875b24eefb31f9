# The About box, the button glyphs, the program icon and the windows' first-show
# placement: a static library the viewer and the window tests link. The
# resources are compiled in; a program calls InitUiResources() (ui/Glyphs.h) once
# after creating its QApplication, and the box and the glyph loaders call it
# themselves too.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(bookui_about STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AboutBox.ui
  ${CMAKE_CURRENT_LIST_DIR}/AboutBoxUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AboutBoxUnit.h
  ${CMAKE_CURRENT_LIST_DIR}/Glyphs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Glyphs.h
  ${CMAKE_CURRENT_LIST_DIR}/Placement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Placement.h
  ${CMAKE_CURRENT_LIST_DIR}/ProductInfo.h
  ${CMAKE_CURRENT_LIST_DIR}/resources/bookui.qrc
)
set_target_properties(bookui_about PROPERTIES AUTOUIC ON AUTOMOC ON AUTORCC ON)
target_include_directories(bookui_about PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(bookui_about PUBLIC Qt6::Widgets)
