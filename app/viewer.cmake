# The viewer program and its main window. The window is a library of its own so
# the window tests start the very TMainForm the program ships.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(bookmainform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MainUnit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MainUnit.h
)
set_target_properties(bookmainform PROPERTIES AUTOMOC ON)
target_include_directories(bookmainform PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(bookmainform PUBLIC bookcore bookui bookui_about bookplatform_qt Qt6::Widgets)

add_executable(book-viewer ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(book-viewer PRIVATE bookmainform)
set_target_properties(book-viewer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
