# The monitoring road with the fleet's real parts: morvane-check --status as
# a plugin, the metrics file through Debian's prometheus-node-exporter
# (textfile collector only, on 127.0.0.1) and promtool, and the shipped alert
# rules (deploy/morvane-alerts.yml) through promtool check rules and test
# rules (tests/monitoring/alerts_test.yml).
morvane_suite(monitoring_test PREFIX monitoring LABELS e2e TIMEOUT 120
  LINK morvane_app_status
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
          MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          MORVANE_CHECK="$<TARGET_FILE:morvane-check>"
  DEPENDS morvane-check)
