# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the -posix
# variants (std::thread, std::mutex and friends through winpthreads).
#
# Programs are linked statically, C and C++ runtimes and winpthreads included,
# so that an .exe runs without any DLL beside it. The libraries come from
# MORVANE_MINGW_PREFIX (by default build/mingw-deps/prefix, which
# scripts/build-mingw-deps fills) and from the compiler's own sysroot; nothing
# is ever taken from the build machine's /usr. find_package() prefers static
# libraries of OpenSSL and zlib where import libraries sit beside them.
#
# A program with a wmain entry point links with -municode; say so per target:
#   target_link_options(name PRIVATE -municode)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVANE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVANE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVANE_MINGW_HOST}-windres)
set(CMAKE_AR ${MORVANE_MINGW_HOST}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${MORVANE_MINGW_HOST}-ranlib CACHE FILEPATH "ranlib")

if(NOT MORVANE_MINGW_PREFIX)
  get_filename_component(MORVANE_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps/prefix"
                         ABSOLUTE)
endif()
set(MORVANE_MINGW_PREFIX "${MORVANE_MINGW_PREFIX}" CACHE PATH
    "the libraries built for Windows (scripts/build-mingw-deps)")
# try_compile() projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVANE_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${MORVANE_MINGW_PREFIX}" /usr/${MORVANE_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config, where it is asked, sees only the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${MORVANE_MINGW_HOST}-pkg-config CACHE FILEPATH "pkg-config for the target")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
