# The program under a stand-in service manager: its notifications on a fake
# notification socket (start-up, stop requests, a manager nobody answers
# for), and the shipped systemd unit and autostart entry checked by the
# systems' own validators.
morvane_suite(service_test PREFIX service LABELS e2e TIMEOUT 120 SKIPPABLE
  DEFINES MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          MORVANE_PROGRAM="$<TARGET_FILE:main>"
  DEPENDS main)
