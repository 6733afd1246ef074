# Lays out the install tree of a release (called by the release-archive
# target): the program and the trusted root.json beside it.
# Only the packaged form of the program belongs in a release: any other build
# looks for the source tree it was built from (docs/layout.md).
if(NOT PACKAGED)
  message(FATAL_ERROR "release-archive: configure the build with -DMORVANE_PACKAGED=ON")
endif()
if(NOT ROOT_JSON)
  message(FATAL_ERROR "release-archive: set MORVANE_RELEASE_ROOT to the update repository's "
                      "metadata/root.json (cmake -DMORVANE_RELEASE_ROOT=...)")
endif()
if(NOT EXISTS "${ROOT_JSON}")
  message(FATAL_ERROR "release-archive: ${ROOT_JSON} does not exist")
endif()
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}")
file(COPY "${PROGRAM}" DESTINATION "${TREE}")
file(COPY_FILE "${ROOT_JSON}" "${TREE}/root.json")
