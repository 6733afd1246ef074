#pragma once

// The program's name and version, which the banner, the installation layout,
// the report mail and the update client use. APP_VERSION is MORVANE_VERSION
// of the build, or the project's version (see the top-level CMakeLists.txt);
// it is defined in version.cpp, which CMake writes into the build tree from
// version.cpp.in: a build for another version recompiles that one file.

namespace app {

inline constexpr const char* APP_NAME = "Morvane";
extern const char* const APP_VERSION;

}  // namespace app
