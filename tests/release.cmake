# A release build (release_build.mjs): the packaged program's build tree
# (MORVANE_PACKAGED_BUILD_DIR), configured with -DMORVANE_VERSION=7.1; its
# release-archive target, the program and the engine in the archive and the
# publisher's take on it; an engine of another version and the versions the
# configuration refuses. The tree is kept, so that a run rebuilds only what
# changed: after scripts/test built it, the version's one file.
find_program(MORVANE_NODE node REQUIRED)
add_test(NAME release.versioned_build
         COMMAND ${MORVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/release_build.mjs
                 --cmake ${CMAKE_COMMAND}
                 --source-dir ${PROJECT_SOURCE_DIR}
                 --build-dir ${MORVANE_PACKAGED_BUILD_DIR}
                 --repo-tool $<TARGET_FILE:morvane-repo>)
set_tests_properties(release.versioned_build PROPERTIES LABELS release TIMEOUT 300 PROCESSORS 2
                     RESOURCE_LOCK morvane_packaged_tree COST 70)
