# The S3 backend for real: the built program backs up through the engine we
# ship into s3rver (tests/s3, installed by scripts/install-deps) on 127.0.0.1,
# while a local entry runs beside it; the AWS keys reach the S3 entry's engine
# only.
find_program(MORVANE_NODE node REQUIRED)
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/s3/node_modules/.package-lock.json)
  message(FATAL_ERROR "tests/s3/node_modules is missing: run scripts/install-deps")
endif()
add_executable(s3_test ${CMAKE_CURRENT_LIST_DIR}/s3_test.cpp)
target_link_libraries(s3_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(s3_test PRIVATE
  MORVANE_PROGRAM="$<TARGET_FILE:main>"
  MORVANE_NODE_PROGRAM="${MORVANE_NODE}"
  MORVANE_S3_SERVER="${CMAKE_CURRENT_LIST_DIR}/s3/server.js")
add_dependencies(s3_test main)
# Registered from the source at configure time: the tests found at build time
# cannot carry two labels.
gtest_add_tests(TARGET s3_test TEST_PREFIX "s3." TEST_LIST s3_tests)
set_tests_properties(${s3_tests} PROPERTIES LABELS "e2e;backends" TIMEOUT 300)
