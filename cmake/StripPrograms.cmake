# book_strip_program(TARGET): once linked, the program's debugging information
# moves to TARGET.debug beside it (gdb finds it there through the debug link) and
# the program itself is stripped, whatever the build type. So every book carries
# a small viewer, and what is installed is stripped without "--strip".
function(book_strip_program target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy (binutils) is needed to strip ${target}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.gnu_debuglink
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping ${target} (debugging information in ${target}.debug)"
    VERBATIM)
endfunction()
