# The update search (search_for_update) against repositories that the release
# publisher made (tests/update_repo.h): the update cache, the console output
# and the installer hand-off, and the searches that fail.
add_executable(morvane_update_search_test ${CMAKE_CURRENT_LIST_DIR}/update_search_test.cpp)
target_link_libraries(morvane_update_search_test PRIVATE morvane_app GTest::gtest
                      GTest::gtest_main nlohmann_json::nlohmann_json)
target_include_directories(morvane_update_search_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(morvane_update_search_test PRIVATE
                           MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
                           MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
                           MORVANE_PACK_RELEASE="${PROJECT_SOURCE_DIR}/scripts/pack-release")
add_dependencies(morvane_update_search_test morvane-repo)
gtest_discover_tests(morvane_update_search_test
  TEST_PREFIX "update_search."
  PROPERTIES LABELS integration TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
