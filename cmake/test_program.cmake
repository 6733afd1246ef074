# morvane_test_program(<target>)
#
# Call right after add_executable(<target> ...) for a program of unit tests.
# Its own files are compiled for a quick build, not for speed:
#   - morvane_test_optimization: -Og in a release tree, which takes about
#     two fifths less time than -O3 on a file of GoogleTest cases, and -O0 in
#     the sanitizer trees, half the time of their -O1;
#   - eight files at a time as one (a unity build), so that GoogleTest's,
#     nlohmann-json's and fmt's headers and templates are compiled once for
#     them instead of eight times. The files of one program therefore must not
#     define the same name in their anonymous namespaces: shared helpers go
#     into a header.
# The files that join the source files are written into the build tree and
# name them relative to the source tree's root (which is on the include
# path), so that they read the same in every clone and the compiler cache
# serves them anywhere; CMake's own unity build would name absolute paths.
# The layers under test keep the tree's flags; the benchmarks are no test
# programs.
set(morvane_test_optimization $<$<CONFIG:Release>:-Og> $<$<CONFIG:RelWithDebInfo>:-O0>)

function(morvane_test_program target)
  target_compile_options(${target} PRIVATE ${morvane_test_optimization})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  get_target_property(sources ${target} SOURCES)
  set(joined "")
  set(kept "")
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(source MATCHES "\\.cpp$" AND NOT relative MATCHES "^\\.\\./")
      list(APPEND joined ${relative})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(batch_size 8)
  set(batches "")
  list(LENGTH joined count)
  set(first 0)
  set(number 0)
  while(first LESS count)
    set(text "// Written by CMake (cmake/test_program.cmake): files of ${target} compiled as one.\n")
    math(EXPR last "${first} + ${batch_size} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    foreach(index RANGE ${first} ${last})
      list(GET joined ${index} relative)
      string(APPEND text "#include \"${relative}\"\n")
    endforeach()
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/test_program/${target}_${number}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
    list(APPEND batches ${batch})
    math(EXPR first "${last} + 1")
    math(EXPR number "${number} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${batches} ${kept})
endfunction()
