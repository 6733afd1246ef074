# The Debian package, installed, run, self-updated, upgraded, rotated, removed
# and purged for real, as root in private mount and process namespaces with
# overlays over /etc, /usr, /var and /opt (skipped otherwise). The test builds
# the package, and one of a newer release, with scripts/build-deb at run time
# in the packaged program's build tree (MORVANE_PACKAGED_BUILD_DIR), with the
# development update repository's root.json, which build-deb creates when it
# is missing.
if(NOT MORVANE_E2E_TESTS)
  return()
endif()
add_executable(deb_test ${CMAKE_CURRENT_LIST_DIR}/deb_test.cpp)
target_link_libraries(deb_test PRIVATE GTest::gtest GTest::gtest_main nlohmann_json::nlohmann_json)
morvane_test_paths(deb_test
  MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MORVANE_DEB_BUILD_DIR="${MORVANE_PACKAGED_BUILD_DIR}")
add_test(NAME deb COMMAND deb_test)
set_tests_properties(deb PROPERTIES LABELS "e2e;package" TIMEOUT 900 PROCESSORS 2
                     RESOURCE_LOCK morvane_packaged_tree COST 110
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
