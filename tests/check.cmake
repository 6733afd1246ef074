# The built morvane-check on configuration files, against the shipped engine
# and repositories made with it, and sending its test mail to the SMTP server
# of tests/support/smtp_fixture.h.
morvane_suite(check_test PREFIX check_tool LABELS e2e TIMEOUT 300
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_CHECK="$<TARGET_FILE:morvane-check>"
  DEPENDS morvane-check)
