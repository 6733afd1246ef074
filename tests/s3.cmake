# The S3 backend for real: the built program backs up through the engine we
# ship into s3rver (tests/s3, installed by scripts/install-deps) on 127.0.0.1,
# while a local entry runs beside it; the AWS keys reach the S3 entry's engine
# only.
find_program(MORVANE_NODE node REQUIRED)
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/s3/node_modules/.package-lock.json)
  message(FATAL_ERROR "tests/s3/node_modules is missing: run scripts/install-deps")
endif()
morvane_suite(s3_test PREFIX s3 LABELS e2e backends TIMEOUT 300
  DEFINES MORVANE_PROGRAM="$<TARGET_FILE:main>"
          MORVANE_NODE_PROGRAM="${MORVANE_NODE}"
          MORVANE_S3_SERVER="${CMAKE_CURRENT_LIST_DIR}/s3/server.js"
  DEPENDS main)
