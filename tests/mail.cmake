# The report mail against a real SMTP server with implicit TLS
# (tests/smtp_server.py, aiosmtpd, run with /usr/bin/python3) on 127.0.0.1,
# with certificates that the test makes with openssl (tests/smtp_fixture.h).
add_executable(morvane_report_mail_test ${CMAKE_CURRENT_LIST_DIR}/report_mail_test.cpp)
target_link_libraries(morvane_report_mail_test PRIVATE morvane_app GTest::gtest GTest::gtest_main)
target_compile_definitions(morvane_report_mail_test PRIVATE
                           MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
gtest_discover_tests(morvane_report_mail_test
  TEST_PREFIX "report_mail."
  PROPERTIES LABELS integration TIMEOUT 300
  DISCOVERY_TIMEOUT 60)
