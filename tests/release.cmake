# A release build of its own (release_build.mjs): a second build tree, in
# this build directory, configured with -DMORVANE_VERSION=7.1 and only the
# program; its release-archive target, the program and the engine in the
# archive and the publisher's take on it; an engine of another version and
# the versions the configuration refuses. The
# tree is kept, so that later runs rebuild only what changed; the first run
# compiles the program (about 40 seconds on two cores).
find_program(MORVANE_NODE node REQUIRED)
add_test(NAME release.versioned_build
         COMMAND ${MORVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/release_build.mjs
                 --cmake ${CMAKE_COMMAND}
                 --source-dir ${PROJECT_SOURCE_DIR}
                 --build-dir ${CMAKE_CURRENT_BINARY_DIR}/release-build
                 --repo-tool $<TARGET_FILE:morvane-repo>)
set_tests_properties(release.versioned_build PROPERTIES LABELS release TIMEOUT 300 PROCESSORS 2)
