# The update client's fetcher against a real HTTP(S) server on 127.0.0.1
# (tests/support/http_server.py, run with /usr/bin/python3): limits, statuses,
# timeouts and certificate checks, with certificates that the test makes
# with openssl.
morvane_suite(morvane_tuf_fetch_test SOURCE tuf_fetch_test.cpp PREFIX tuf_fetch
  LABELS integration TIMEOUT 120
  LINK morvane_tuf
  DEFINES MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
