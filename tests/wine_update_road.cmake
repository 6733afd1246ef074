# The whole road of an update on Windows, under Wine: release 7.0 of the
# packaged Windows program, installed below the Wine prefix's Program Files,
# finds release 7.1 in a repository that morvane-repo made, served over HTTPS
# on 127.0.0.1, prints its changes and the download progress, installs it
# through its batch script (robocopy stood in for, since Wine's is a stub)
# and ends; the script starts 7.1, whose console shows its banner.
#
# A program of this (Linux) build that drives Wine. It builds the packaged
# Windows program at run time, first as 7.0, then as 7.1, in the packaged
# Windows program's build tree (MORVANE_WINDOWS_PACKAGED_BUILD_DIR, preset
# mingw-packaged, which scripts/test builds; kept, so that a run rebuilds
# only what the version enters), and keeps its Wine prefix in wine-road below
# this build tree. The X server for the consoles is an Xvfb of its own.
# Skipped where the Windows cross compiler, Wine or Xvfb is missing.
if(WIN32 OR NOT MORVANE_E2E_TESTS)
  return()
endif()
find_program(MORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(MORVANE_XVFB Xvfb)
if(NOT MORVANE_MINGW_CXX)
  set(MORVANE_MINGW_CXX "")
endif()
if(NOT MORVANE_XVFB)
  set(MORVANE_XVFB "")
endif()
add_executable(wine_update_road_test ${CMAKE_CURRENT_LIST_DIR}/wine_update_road_test.cpp)
target_link_libraries(wine_update_road_test PRIVATE morvane_app GTest::gtest GTest::gtest_main
                      nlohmann_json::nlohmann_json)
morvane_test_paths(wine_update_road_test
  MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
  MORVANE_WINE_ROAD_DIR="${PROJECT_BINARY_DIR}/wine-road"
  MORVANE_WINE_ROAD_PACKAGE_DIR="${MORVANE_WINDOWS_PACKAGED_BUILD_DIR}"
  MORVANE_WINDOWS_TEST_ENGINE="${MORVANE_WINDOWS_TEST_ENGINE}"
  MORVANE_CMAKE="${CMAKE_COMMAND}"
  MORVANE_MINGW_CXX="${MORVANE_MINGW_CXX}"
  MORVANE_XVFB="${MORVANE_XVFB}")
add_dependencies(wine_update_road_test morvane-repo)
add_test(NAME wine_update_road COMMAND wine_update_road_test)
set_tests_properties(wine_update_road PROPERTIES LABELS "windows;e2e" TIMEOUT 1200 PROCESSORS 2
                     COST 200
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
