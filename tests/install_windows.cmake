# The Windows installer for real under Wine (install_windows/): the batch
# file written, started in each of its ways, run by Wine's cmd.exe with a
# recording stand-in for robocopy and for the new program; the installing
# program's exit status; and each failed installation leaving the previous
# program as the one that runs. Only in the Windows build.
if(NOT WIN32)
  return()
endif()

add_executable(morvane_test_recorder ${CMAKE_CURRENT_LIST_DIR}/install_windows/recorder.cpp)
# The program's own handshake with the script and its instance lock.
target_link_libraries(morvane_test_recorder PRIVATE morvane_app shell32)

add_executable(install_windows_wine_test
               ${CMAKE_CURRENT_LIST_DIR}/install_windows/install_windows_wine_test.cpp)
target_link_libraries(install_windows_wine_test PRIVATE morvane_app GTest::gtest)
target_include_directories(install_windows_wine_test PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(install_windows_wine_test morvane_test_recorder)
add_dependencies(morvane_windows install_windows_wine_test)

set(install_windows_fixtures "")
set(install_windows_discovery POST_BUILD)
if(CMAKE_CROSSCOMPILING)
  set(install_windows_fixtures FIXTURES_REQUIRED wine)
  set(install_windows_discovery PRE_TEST)
endif()
gtest_discover_tests(install_windows_wine_test
  TEST_PREFIX "install_windows."
  PROPERTIES LABELS windows TIMEOUT 120 ${install_windows_fixtures}
  DISCOVERY_TIMEOUT 60
  DISCOVERY_MODE ${install_windows_discovery})
