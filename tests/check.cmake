# The built morvane-check on configuration files, against the shipped engine
# and repositories made with it, and sending its test mail to the SMTP server
# of tests/smtp_fixture.h.
add_executable(check_test ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp)
target_link_libraries(check_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(check_test PRIVATE
  MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  MORVANE_CHECK="$<TARGET_FILE:morvane-check>")
add_dependencies(check_test morvane-check)
gtest_discover_tests(check_test TEST_PREFIX "check_tool." PROPERTIES LABELS e2e TIMEOUT 300)
