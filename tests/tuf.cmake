# TUF conformance: the Node harness in tests/tuf builds repositories with
# @tufjs/models, serves them on 127.0.0.1 and runs every scenario against a
# client. tuf_conformance holds our tuf-conformance-client to all of them;
# tuf_harness_selfcheck runs them against tuf-js (tests/tuf/tufjs_client.mjs)
# with its known deviations. node_modules comes from scripts/install-deps.
# Node and the harness's modules are test dependencies like GoogleTest: a
# build with tests needs them (scripts/install-deps installs both).
find_program(MORVANE_NODE node REQUIRED)
set(MORVANE_TUF_HARNESS ${CMAKE_CURRENT_LIST_DIR}/tuf)
if(NOT EXISTS ${MORVANE_TUF_HARNESS}/node_modules/.package-lock.json)
  message(FATAL_ERROR "tests/tuf/node_modules is missing: run scripts/install-deps")
endif()
add_test(NAME tuf_harness_selfcheck
  COMMAND ${MORVANE_NODE} ${MORVANE_TUF_HARNESS}/run.mjs
          --client ${MORVANE_TUF_HARNESS}/tufjs_client.mjs
          --expected-failures ${MORVANE_TUF_HARNESS}/tufjs_expected_failures.mjs
          --jobs 8
  WORKING_DIRECTORY ${MORVANE_TUF_HARNESS})
# tuf-js runs inside the harness (but for the steps with a faked clock), so
# that its scenarios mostly wait on their servers: eight at a time whatever
# the number of cores. COST: about 30 s, started early.
set_tests_properties(tuf_harness_selfcheck PROPERTIES LABELS tuf TIMEOUT 600 COST 40)
if(TARGET tuf-conformance-client)
  add_test(NAME tuf_conformance
    COMMAND ${MORVANE_NODE} ${MORVANE_TUF_HARNESS}/run.mjs --client $<TARGET_FILE:tuf-conformance-client>
    WORKING_DIRECTORY ${MORVANE_TUF_HARNESS})
  # Also labelled "conformance", which the sanitizer preset runs: the client
  # under ASan+UBSan against every scenario.
  set_tests_properties(tuf_conformance PROPERTIES LABELS "tuf;conformance" TIMEOUT 600)
endif()
