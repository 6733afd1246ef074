# Backup runs against a fake engine, in-process.
add_executable(engine_run_test ${CMAKE_CURRENT_LIST_DIR}/engine_run_test.cpp)
target_link_libraries(engine_run_test PRIVATE morvane_app GTest::gtest GTest::gtest_main)
target_compile_definitions(engine_run_test PRIVATE MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(engine_run_test TEST_PREFIX "engine." PROPERTIES LABELS integration TIMEOUT 300)

# The built program: start-up rules, backups with the real restic, and its end
# while a run is under way.
foreach(suite startup e2e shutdown)
  add_executable(${suite}_test ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(${suite}_test PRIVATE
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_PROGRAM="$<TARGET_FILE:main>")
  add_dependencies(${suite}_test main)
  gtest_discover_tests(${suite}_test TEST_PREFIX "${suite}." PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()
