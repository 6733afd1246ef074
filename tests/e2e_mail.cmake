# The built program mails its report: a copy of it with a deployment file
# beside it, the real restic, and the SMTP server of tests/support/smtp_fixture.h.
morvane_suite(e2e_mail_test PREFIX e2e_mail LABELS e2e TIMEOUT 300
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)

# The built program mails failures, overdue entries and their recovery, and
# keeps its state file.
morvane_suite(e2e_alarm_test PREFIX e2e_alarm LABELS e2e TIMEOUT 300
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)
