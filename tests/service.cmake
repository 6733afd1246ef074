# The program under a stand-in service manager: its notifications on a fake
# notification socket (start-up, stop requests, a manager nobody answers
# for), and the shipped systemd unit and autostart entry checked by the
# systems' own validators.
add_executable(service_test ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp)
target_link_libraries(service_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(service_test PRIVATE
  MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MORVANE_PROGRAM="$<TARGET_FILE:main>")
add_dependencies(service_test main)
gtest_discover_tests(service_test TEST_PREFIX "service." PROPERTIES LABELS e2e TIMEOUT 120
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
