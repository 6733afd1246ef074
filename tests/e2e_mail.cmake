# The built program mails its report: a copy of it with a deployment file
# beside it, the real restic, and the SMTP server of tests/smtp_fixture.h.
add_executable(e2e_mail_test ${CMAKE_CURRENT_LIST_DIR}/e2e_mail_test.cpp)
target_link_libraries(e2e_mail_test PRIVATE GTest::gtest GTest::gtest_main
                      nlohmann_json::nlohmann_json)
target_compile_definitions(e2e_mail_test PRIVATE
  MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  MORVANE_PROGRAM="$<TARGET_FILE:main>")
add_dependencies(e2e_mail_test main)
gtest_discover_tests(e2e_mail_test TEST_PREFIX "e2e_mail." PROPERTIES LABELS e2e TIMEOUT 300)
