# morvane-repo, the release publisher: a library of its repository logic (for
# the unit tests) and the command-line program in the build directory's root.
set(morvane_repo_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(morvane_repo_lib STATIC
  ${morvane_repo_dir}/archive_check.cpp
  ${morvane_repo_dir}/cli.cpp
  ${morvane_repo_dir}/files.cpp
  ${morvane_repo_dir}/files_${morvane_tool_platform}.cpp
  ${morvane_repo_dir}/metadata.cpp
  ${morvane_repo_dir}/release.cpp
  ${morvane_repo_dir}/repository.cpp)
target_include_directories(morvane_repo_lib PUBLIC ${PROJECT_SOURCE_DIR})
# --version shows the program's version, the one the releases it publishes carry.
set_property(SOURCE ${morvane_repo_dir}/cli.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             MORVANE_REPO_VERSION="${morvane_version}")
target_link_libraries(morvane_repo_lib PUBLIC morvane_tuf morvane_release fmt::fmt nlohmann_json::nlohmann_json
                      OpenSSL::Crypto LibArchive::LibArchive)

add_executable(morvane-repo ${morvane_repo_dir}/main.cpp)
target_link_libraries(morvane-repo PRIVATE morvane_repo_lib)
set_target_properties(morvane-repo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
if(WIN32)
  add_dependencies(morvane_windows morvane-repo)
endif()
morvane_tool_smoke_test(morvane-repo)

if(MORVANE_BUILD_TESTS)
  file(GLOB morvane_repo_test_srcs CONFIGURE_DEPENDS ${morvane_repo_dir}/*_test.cpp)
  set(morvane_repo_test_labels unit)
  set(morvane_repo_test_fixtures "")
  set(morvane_repo_discovery_mode POST_BUILD)
  if(WIN32)
    # The tests of the file primitives; the others still need a POSIX system.
    set(morvane_repo_test_srcs ${morvane_repo_dir}/files_test.cpp)
    set(morvane_repo_test_labels windows)
    if(CMAKE_CROSSCOMPILING)
      set(morvane_repo_test_fixtures FIXTURES_REQUIRED wine)
      set(morvane_repo_discovery_mode PRE_TEST)
    endif()
  endif()
  if(morvane_repo_test_srcs)
    add_executable(morvane_repo_tests ${morvane_repo_test_srcs})
    morvane_test_program(morvane_repo_tests)
    target_link_libraries(morvane_repo_tests PRIVATE morvane_repo_lib GTest::gtest GTest::gtest_main)
    morvane_build_paths(morvane_repo_tests MORVANE_ENGINE="${morvane_engine}")
    if(WIN32)
      add_dependencies(morvane_windows morvane_repo_tests)
    endif()
    gtest_discover_tests(morvane_repo_tests
      TEST_PREFIX "repo."
      PROPERTIES LABELS ${morvane_repo_test_labels} TIMEOUT 120 ${morvane_repo_test_fixtures}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE ${morvane_repo_discovery_mode})
  endif()
endif()

# release-tree lays out the install tree of a release in <build dir>/release-tree
# (the program, the trusted root.json named by MORVANE_RELEASE_ROOT, the engine
# under the name the program runs it by and, on Linux, the file "version"
# naming the release); release-archive packs it into
# <build dir>/Morvane-<version>.tar.gz with scripts/pack-release, and the
# Debian package ships it as it is (deploy/package.cmake). The version is the
# one the program reports
# (MORVANE_VERSION, see the top-level CMakeLists.txt): build the program as
# the version it is to be published as. On Linux the engine is the build's
# (MORVANE_ENGINE), shipped as morvane_linux_64, and it must report
# MORVANE_ENGINE_VERSION. A Windows build ships main.exe and the engine as
# morvane_windows_64.exe: by default the one scripts/fetch-windows-engine
# built from Debian's sources into build/engine/windows/restic.exe, another
# one named with MORVANE_WINDOWS_ENGINE; it must report MORVANE_ENGINE_VERSION
# for windows/amd64 when run under Wine (where Wine is installed), and the
# archive is not packed without it.
set(MORVANE_RELEASE_ROOT "" CACHE FILEPATH
    "root.json shipped in the release archive: the update repository's metadata/root.json")
set(MORVANE_ENGINE_VERSION "0.18.0" CACHE STRING
    "restic version the release archive ships (the engine must report it)")
if(WIN32)
  set(MORVANE_WINDOWS_ENGINE "" CACHE FILEPATH
      "restic's Windows executable shipped as morvane_windows_64.exe (empty: build/engine/windows/restic.exe from scripts/fetch-windows-engine)")
  if(MORVANE_WINDOWS_ENGINE)
    set(morvane_release_engine "${MORVANE_WINDOWS_ENGINE}")
  else()
    set(morvane_release_engine "${PROJECT_SOURCE_DIR}/build/engine/windows/restic.exe")
  endif()
  set(morvane_release_engine_name morvane_windows_64.exe)
  set(morvane_release_engine_setting MORVANE_WINDOWS_ENGINE)
  # bcryptprimitives.dll for Wine prefixes, never shipped: Go's runtime, and
  # so restic for Windows, needs ProcessPrng, which Wine 8 lacks. The check
  # of the engine's version below and the Wine tests put it into their
  # prefixes.
  add_library(morvane_bcryptprimitives SHARED
              ${PROJECT_SOURCE_DIR}/tests/wine/bcryptprimitives.cpp)
  target_link_libraries(morvane_bcryptprimitives PRIVATE advapi32)
  set_target_properties(morvane_bcryptprimitives PROPERTIES OUTPUT_NAME bcryptprimitives
                        PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(morvane_windows morvane_bcryptprimitives)
  set(morvane_release_wine_args -DWINE_EXEC=${PROJECT_SOURCE_DIR}/scripts/wine-exec
      -DWINE_PREFIX=${PROJECT_BINARY_DIR}/release-wine
      -DWINE_SHIM=$<TARGET_FILE:morvane_bcryptprimitives>)
  set(morvane_release_depends main morvane_bcryptprimitives)
  set(morvane_release_version_file "")
else()
  set(morvane_release_engine "${morvane_engine}")
  set(morvane_release_engine_name morvane_linux_64)
  set(morvane_release_engine_setting MORVANE_ENGINE)
  set(morvane_release_wine_args "")
  set(morvane_release_depends main)
  # Read by the Debian package's maintainer script, which copies the
  # package's release into the install directory only over an older one.
  set(morvane_release_version_file version)
endif()
set(morvane_release_archive ${PROJECT_BINARY_DIR}/Morvane-${morvane_version}.tar.gz)
add_custom_target(release-tree
  COMMAND ${CMAKE_COMMAND} -DROOT_JSON=${MORVANE_RELEASE_ROOT} -DTREE=${morvane_release_tree}
          -DPROGRAM=$<TARGET_FILE:main> -DPACKAGED=${MORVANE_PACKAGED}
          -DVERSION=${morvane_version} -DVERSION_FILE=${morvane_release_version_file}
          -DENGINE=${morvane_release_engine} -DENGINE_VERSION=${MORVANE_ENGINE_VERSION}
          -DENGINE_NAME=${morvane_release_engine_name}
          -DENGINE_SETTING=${morvane_release_engine_setting} ${morvane_release_wine_args}
          -P ${morvane_repo_dir}/release_tree.cmake
  DEPENDS ${morvane_release_depends}
  COMMENT "Laying out ${morvane_release_tree}"
  VERBATIM)
add_custom_target(release-archive
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack-release ${morvane_release_tree}
          ${morvane_release_archive}
  COMMENT "Packing ${morvane_release_archive}"
  VERBATIM)
add_dependencies(release-archive release-tree)
