# The publisher against an independent TUF client: tuf-js's Updater (from
# tests/tuf/node_modules, installed by scripts/install-deps) refreshes from
# and downloads out of repositories that morvane-repo made, one test per key
# type, served on 127.0.0.1 (tests/tuf_interop/publisher.mjs). Also the
# release archives that scripts/pack-release makes (pack_release.mjs).
find_program(MORVANE_NODE node REQUIRED)
foreach(key_type ed25519 ecdsa rsa)
  add_test(NAME tuf.interop.publisher.${key_type}
           COMMAND ${MORVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/tuf_interop/publisher.mjs
                   --repo-tool $<TARGET_FILE:morvane-repo>
                   --pack-release ${PROJECT_SOURCE_DIR}/scripts/pack-release
                   --key-type ${key_type})
  set_tests_properties(tuf.interop.publisher.${key_type} PROPERTIES LABELS tuf TIMEOUT 120)
endforeach()
add_test(NAME release.pack_release
         COMMAND ${MORVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/tuf_interop/pack_release.mjs
                 --pack-release ${PROJECT_SOURCE_DIR}/scripts/pack-release)
set_tests_properties(release.pack_release PROPERTIES LABELS tuf TIMEOUT 120)
