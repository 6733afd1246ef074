# morvane_build_paths(<target> <NAME>="<text>"...)
#
# Texts that name places of this build, such as the source tree, a program
# or a build directory, given to <target>'s sources as the macros <NAME>.
# The texts themselves go into a file that CMake writes into the build tree,
# <target>_build_paths.cpp; a header of the same name, forced into each of
# <target>'s files, declares them and defines each <NAME> as a character
# array of its own. No file of the target then holds a clone's own path, so that the
# compiler cache serves them to a clone elsewhere; only the small written file
# is compiled anew. An array does not join neighbouring string literals:
# append to it as a std::string. <text> may hold generator expressions.
function(morvane_build_paths target)
  set(header "// Written by CMake (cmake/build_paths.cmake) for ${target}.\n#pragma once\n")
  set(source "// Written by CMake (cmake/build_paths.cmake) for ${target}.\n")
  foreach(definition IN LISTS ARGN)
    if(NOT definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\".*\")$")
      message(FATAL_ERROR "morvane_build_paths(${target}): ${definition} is not NAME=\"text\"")
    endif()
    set(name ${CMAKE_MATCH_1})
    set(text ${CMAKE_MATCH_2})
    string(MAKE_C_IDENTIFIER "${target}" owner)
    string(TOLOWER "morvane_build_path_${owner}_${name}" array)
    string(APPEND header "extern const char ${array}[];\n#define ${name} ${array}\n")
    string(APPEND source "extern const char ${array}[] = ${text};\n")
  endforeach()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/build_paths/${target}_build_paths)
  file(GENERATE OUTPUT ${base}.h CONTENT "${header}")
  file(GENERATE OUTPUT ${base}.cpp CONTENT "${source}")
  target_sources(${target} PRIVATE ${base}.cpp)
  target_compile_options(${target} PRIVATE -include ${base}.h)
endfunction()
