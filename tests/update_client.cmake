# The application's update client (app::UpdateClient) against repositories that
# the release publisher made: morvane-repo and scripts/pack-release build the
# repository, tests/http_server.py serves it over HTTPS on 127.0.0.1 with a
# certificate of a test CA that the test makes with openssl.
add_executable(morvane_update_client_test ${CMAKE_CURRENT_LIST_DIR}/update_client_test.cpp)
target_link_libraries(morvane_update_client_test PRIVATE morvane_app GTest::gtest
                      GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(morvane_update_client_test PRIVATE
                           MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
                           MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
                           MORVANE_PACK_RELEASE="${PROJECT_SOURCE_DIR}/scripts/pack-release")
add_dependencies(morvane_update_client_test morvane-repo)
gtest_discover_tests(morvane_update_client_test
  TEST_PREFIX "update_client."
  PROPERTIES LABELS integration TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
