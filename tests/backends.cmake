# The built program backs up into remote repositories for real, with the
# engine it ships: SFTP to a private sshd, REST to rclone's restic server with
# a login, and an rclone remote, each on 127.0.0.1.
add_executable(backends_test ${CMAKE_CURRENT_LIST_DIR}/backends_test.cpp)
target_link_libraries(backends_test PRIVATE GTest::gtest GTest::gtest_main
                      nlohmann_json::nlohmann_json)
target_compile_definitions(backends_test PRIVATE MORVANE_PROGRAM="$<TARGET_FILE:main>")
add_dependencies(backends_test main)
# Registered from the source at configure time: the tests found at build time
# cannot carry two labels.
gtest_add_tests(TARGET backends_test TEST_PREFIX "backends." TEST_LIST backends_tests)
set_tests_properties(${backends_tests} PROPERTIES LABELS "e2e;backends" TIMEOUT 120
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
