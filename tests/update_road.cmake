# The whole road of an update on Linux, as root in private mount and process
# namespaces (skipped otherwise): release 7.0 of the packaged program,
# installed in /opt/Morvane (a tmpfs there), updates itself to 7.1 from a
# repository that morvane-repo made, served over HTTPS on 127.0.0.1, from the
# start-up search (under a stand-in service manager, which is told of each
# hand-over) or from a scheduled one that waits for the backup under way to
# end; the refused
# updates leave 7.0 in place; the scheduled searches of several entries never
# overlap. The test builds the packaged program as
# 7.0, then as 7.1, at run time in the packaged program's build tree
# (MORVANE_PACKAGED_BUILD_DIR), with the root.json of the repository it has
# just made. One CTest test, so that both cases share those builds.
if(NOT MORVANE_E2E_TESTS)
  return()
endif()
add_executable(update_road_test ${CMAKE_CURRENT_LIST_DIR}/update_road_test.cpp)
target_link_libraries(update_road_test PRIVATE morvane_app GTest::gtest GTest::gtest_main
                      nlohmann_json::nlohmann_json)
morvane_test_paths(update_road_test
  MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
  MORVANE_ROAD_BUILD_DIR="${MORVANE_PACKAGED_BUILD_DIR}"
  MORVANE_CMAKE="${CMAKE_COMMAND}")
add_dependencies(update_road_test morvane-repo)
add_test(NAME update_road COMMAND update_road_test)
set_tests_properties(update_road PROPERTIES LABELS "e2e;update" TIMEOUT 1500
                     RESOURCE_LOCK morvane_packaged_tree COST 210
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

# The same road under the sandbox of deploy/morvane.service: release 7.0,
# laid out as the package lays it out, backs up, then updates itself to 7.1,
# which backs up again, all inside the unit's own sandbox as
# tests/sandbox/unit_sandbox sets it up from the unit file (mounts,
# capabilities, no_new_privs, system call filters). Builds the packaged
# program in the same tree, so it takes turns with the tests above. The
# sandbox's system call filters are libseccomp's (libseccomp-dev).
if(NOT WIN32)
  find_library(MORVANE_SECCOMP_LIBRARY seccomp)
  find_path(MORVANE_SECCOMP_INCLUDE seccomp.h)
  if(NOT MORVANE_SECCOMP_LIBRARY OR NOT MORVANE_SECCOMP_INCLUDE)
    message(FATAL_ERROR "libseccomp is missing (scripts/install-deps installs libseccomp-dev)")
  endif()
  add_executable(unit_sandbox ${CMAKE_CURRENT_LIST_DIR}/sandbox/unit_sandbox.cpp)
  target_include_directories(unit_sandbox PRIVATE ${MORVANE_SECCOMP_INCLUDE})
  target_link_libraries(unit_sandbox PRIVATE ${MORVANE_SECCOMP_LIBRARY})
  add_executable(sandbox_road_test ${CMAKE_CURRENT_LIST_DIR}/sandbox_road_test.cpp)
  target_link_libraries(sandbox_road_test PRIVATE morvane_app GTest::gtest GTest::gtest_main
                        nlohmann_json::nlohmann_json)
  morvane_test_paths(sandbox_road_test
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
    MORVANE_REPO_TOOL="$<TARGET_FILE:morvane-repo>"
    MORVANE_UNIT_SANDBOX="$<TARGET_FILE:unit_sandbox>"
    MORVANE_ROAD_BUILD_DIR="${MORVANE_PACKAGED_BUILD_DIR}"
    MORVANE_CMAKE="${CMAKE_COMMAND}")
  add_dependencies(sandbox_road_test morvane-repo unit_sandbox)
  add_test(NAME sandbox_road COMMAND sandbox_road_test)
  set_tests_properties(sandbox_road PROPERTIES LABELS "e2e;update" TIMEOUT 900
                       RESOURCE_LOCK morvane_packaged_tree COST 60
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
