# Lays out the install tree of a release (called by the release-archive
# target): the program, the trusted root.json and the engine beside it.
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
# The engine goes in under the name the program runs it by, and only the
# build the release is meant to ship: not a fallback that CMake found on the
# system when build/engine was missing.
if(ENGINE_NAME MATCHES "\\.exe$")
  # The Windows engine cannot run here to tell its version: the builder
  # names the executable, and it must at least be a Windows program.
  if(NOT ENGINE)
    message(FATAL_ERROR "release-archive: a Windows release ships restic's Windows executable "
                        "as ${ENGINE_NAME}, and Debian has none: name it with "
                        "-D${ENGINE_SETTING}=<path to restic.exe>")
  endif()
  if(NOT EXISTS "${ENGINE}")
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} (${ENGINE_SETTING}) does not exist")
  endif()
  file(READ "${ENGINE}" engine_start LIMIT 2 HEX)
  if(NOT engine_start STREQUAL "4d5a")
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} (${ENGINE_SETTING}) is not a "
                        "Windows executable")
  endif()
else()
  if(NOT EXISTS "${ENGINE}")
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} does not exist "
                        "(scripts/fetch-engine fetches it)")
  endif()
  execute_process(COMMAND "${ENGINE}" version OUTPUT_VARIABLE engine_says
                  ERROR_VARIABLE engine_says RESULT_VARIABLE engine_status TIMEOUT 60)
  if(NOT engine_status EQUAL 0 OR NOT engine_says MATCHES "^restic ${ENGINE_VERSION} ")
    string(STRIP "${engine_says}" engine_says)
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} is not restic ${ENGINE_VERSION} "
                        "(it says: ${engine_says}); run scripts/fetch-engine or set MORVANE_ENGINE")
  endif()
endif()
file(REMOVE_RECURSE "${TREE}")
file(MAKE_DIRECTORY "${TREE}")
file(COPY "${PROGRAM}" DESTINATION "${TREE}")
file(COPY_FILE "${ROOT_JSON}" "${TREE}/root.json")
file(COPY_FILE "${ENGINE}" "${TREE}/${ENGINE_NAME}")
file(CHMOD "${TREE}/${ENGINE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
