# The Windows program under Wine, end to end.
#
# The Windows build (cmake --preset mingw) makes the pieces: main.exe,
# morvane_fake_engine.exe (tests/wine/fake_engine.cpp), a stand-in for the
# engine that records how it was started, and morvane_tray_wine_check.exe
# (tests/wine/tray_wine_check.cpp), which finds a tray icon on the screen and
# uses its menu. The Linux build runs them: the suite wine_e2e_test (labels
# "windows" and "e2e") finds the Windows build in MORVANE_WINDOWS_BUILD_DIR
# and skips, saying so, while it has not been made (scripts/test makes it
# before the Linux build's tests run). Each test runs Wine in a prefix of its
# own below the build directory, the tray's on an Xvfb display of its own.
if(WIN32)
  add_executable(morvane_fake_engine ${CMAKE_CURRENT_LIST_DIR}/wine/fake_engine.cpp)
  target_link_libraries(morvane_fake_engine PRIVATE nlohmann_json::nlohmann_json shell32)
  target_link_options(morvane_fake_engine PRIVATE -municode)
  set_target_properties(morvane_fake_engine PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                       ${PROJECT_BINARY_DIR})
  add_dependencies(morvane_windows morvane_fake_engine)
  # The tray under Wine and a display: the icon's own checks, and a user of
  # the program's icon.
  add_executable(morvane_tray_wine_check ${CMAKE_CURRENT_LIST_DIR}/wine/tray_wine_check.cpp)
  target_link_libraries(morvane_tray_wine_check PRIVATE morvane_tray)
  target_include_directories(morvane_tray_wine_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(morvane_tray_wine_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                           ${PROJECT_BINARY_DIR})
  add_dependencies(morvane_windows morvane_tray_wine_check)
  # The engine's Wine shim, bcryptprimitives.dll, comes with the
  # release-archive target (tools/morvane-repo/tool.cmake).
  return()
endif()

set(MORVANE_WINDOWS_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/mingw" CACHE PATH
    "The Windows build (cmake --preset mingw) whose programs the Wine suite runs")
# The engine the Windows program ships (scripts/fetch-windows-engine), run
# under Wine by the suite's backups with the real engine; they skip, saying
# so, while it is missing.
set(MORVANE_WINDOWS_TEST_ENGINE "${PROJECT_SOURCE_DIR}/build/engine/windows/restic.exe" CACHE
    FILEPATH "restic's Windows executable that the Wine suite backs up with")
morvane_suite(wine_e2e_test PREFIX wine_e2e LABELS windows e2e TIMEOUT 240
  DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_WINDOWS_BUILD_DIR="${MORVANE_WINDOWS_BUILD_DIR}"
          MORVANE_WINDOWS_TEST_ENGINE="${MORVANE_WINDOWS_TEST_ENGINE}"
          MORVANE_WINE_PREFIXES="${CMAKE_CURRENT_BINARY_DIR}/wine")
