# The report mail against a real SMTP server with implicit TLS
# (tests/support/smtp_server.py, aiosmtpd, run with /usr/bin/python3) on 127.0.0.1,
# with certificates that the test makes with openssl (tests/support/smtp_fixture.h).
morvane_suite(morvane_report_mail_test SOURCE report_mail_test.cpp PREFIX report_mail
  LABELS integration TIMEOUT 300
  LINK morvane_app
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
