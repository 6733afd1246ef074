# Lays out the install tree of a release (called by the release-tree target):
# the program, the trusted root.json and the engine beside it, and with
# VERSION_FILE set a file of that name holding VERSION and a line end. Every
# file gets the mode it is installed with: 0755 for the programs, 0644 for
# the others.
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
  # The Windows engine: the one scripts/fetch-windows-engine builds, or the
  # one the builder names. It must be a Windows program, and where Wine is
  # installed it must tell its version under Wine, in a prefix of its own
  # with the ProcessPrng shim that Go programs need under Wine 8.
  if(NOT ENGINE OR NOT EXISTS "${ENGINE}")
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} does not exist: run "
                        "scripts/fetch-windows-engine, or name restic's Windows executable with "
                        "-D${ENGINE_SETTING}=<path to restic.exe>")
  endif()
  file(READ "${ENGINE}" engine_start LIMIT 2 HEX)
  if(NOT engine_start STREQUAL "4d5a")
    message(FATAL_ERROR "release-archive: the engine ${ENGINE} (${ENGINE_SETTING}) is not a "
                        "Windows executable")
  endif()
  set(wine /usr/lib/wine/wine64)
  if(WINE_EXEC AND EXISTS "${wine}")
    # The prefix is made on the first run; the shim goes into its system32.
    execute_process(COMMAND "${WINE_EXEC}" "${WINE_PREFIX}" cmd /c exit 0
                    RESULT_VARIABLE wine_status OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
    if(NOT EXISTS "${WINE_PREFIX}/drive_c/windows/system32")
      message(FATAL_ERROR "release-archive: could not make the Wine prefix ${WINE_PREFIX} to run "
                          "the engine in")
    endif()
    file(COPY_FILE "${WINE_SHIM}" "${WINE_PREFIX}/drive_c/windows/system32/bcryptprimitives.dll")
    execute_process(COMMAND "${WINE_EXEC}" "${WINE_PREFIX}" "${ENGINE}" version
                    OUTPUT_VARIABLE engine_says ERROR_VARIABLE engine_says
                    RESULT_VARIABLE engine_status TIMEOUT 120)
    execute_process(COMMAND "${WINE_EXEC}" "${WINE_PREFIX}" --stop OUTPUT_QUIET ERROR_QUIET
                    TIMEOUT 60)
    if(NOT engine_status EQUAL 0 OR
       NOT engine_says MATCHES "^restic ${ENGINE_VERSION} [^\n]*windows/amd64")
      string(STRIP "${engine_says}" engine_says)
      message(FATAL_ERROR "release-archive: the engine ${ENGINE} is not restic ${ENGINE_VERSION} "
                          "for windows/amd64 (under Wine it says: ${engine_says}); run "
                          "scripts/fetch-windows-engine or set ${ENGINE_SETTING}")
    endif()
  else()
    message(WARNING "release-archive: Wine is missing, so the version of the engine ${ENGINE} "
                    "was not checked")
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
get_filename_component(program_name "${PROGRAM}" NAME)
set(data_files "${TREE}/root.json")
if(VERSION_FILE)
  if(NOT VERSION)
    message(FATAL_ERROR "release-tree: no VERSION for ${VERSION_FILE}")
  endif()
  file(WRITE "${TREE}/${VERSION_FILE}" "${VERSION}\n")
  list(APPEND data_files "${TREE}/${VERSION_FILE}")
endif()
file(CHMOD "${TREE}/${program_name}" "${TREE}/${ENGINE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${data_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
