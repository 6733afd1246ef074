// Forced into every file of the unit-test binaries (src/CMakeLists.txt): the
// source tree and the engine that the tests find as MORVANE_SOURCE_DIR and
// MORVANE_ENGINE. The texts themselves are in a file that CMake writes into
// the build tree, unit_test_paths.cpp, so that the test files do not name a
// clone's path and the compiler cache serves them to a clone elsewhere.
// Each is a character array, not a string literal: it does not join
// neighbouring literals.
#pragma once

extern const char morvane_unit_test_source_dir[];
extern const char morvane_unit_test_engine[];

#define MORVANE_SOURCE_DIR morvane_unit_test_source_dir
#define MORVANE_ENGINE morvane_unit_test_engine
