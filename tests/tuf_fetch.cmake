# The update client's fetcher against a real HTTP(S) server on 127.0.0.1
# (tests/http_server.py, run with /usr/bin/python3): limits, statuses,
# timeouts and certificate checks, with certificates that the test makes
# with openssl.
add_executable(morvane_tuf_fetch_test ${CMAKE_CURRENT_LIST_DIR}/tuf_fetch_test.cpp)
target_link_libraries(morvane_tuf_fetch_test PRIVATE morvane_tuf GTest::gtest GTest::gtest_main
                      nlohmann_json::nlohmann_json)
target_compile_definitions(morvane_tuf_fetch_test PRIVATE
                           MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
gtest_discover_tests(morvane_tuf_fetch_test
  TEST_PREFIX "tuf_fetch."
  PROPERTIES LABELS integration TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
