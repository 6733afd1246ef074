// The program's version: MORVANE_VERSION of the build, or the project's
// version (see the top-level CMakeLists.txt). app/config/settings.h includes this
// file inside namespace app and is the header to include. The value is
// defined in version.cpp, which CMake writes into the build tree from
// version.cpp.in: a build for another version recompiles that one file.
extern const char* const APP_VERSION;
