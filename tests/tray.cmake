# The built program's tray icon against real tray hosts: a StatusNotifierWatcher
# on a private D-Bus (tests/sni_watcher.py, /usr/bin/python3 with python3-gi),
# trayer's XEmbed tray under Xvfb (xdotool, ImageMagick's import), and a machine
# with neither. Label "tray". Only where the Linux tray icon is built.
if(NOT MORVANE_LINUX_TRAY)
  return()
endif()
add_executable(tray_test ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp)
target_link_libraries(tray_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(tray_test PRIVATE
  MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  MORVANE_PROGRAM="$<TARGET_FILE:main>")
add_dependencies(tray_test main)
gtest_discover_tests(tray_test TEST_PREFIX "tray_e2e." PROPERTIES LABELS tray TIMEOUT 120)
