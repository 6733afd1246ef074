#pragma once

// A log file of the test's own below the temporary directory, removed after
// the test, and logging back on standard error.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace logging::testing {

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("morvane-log-test-" + std::to_string(std::random_device{}()) + ".log");
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    log_to_stderr(Level::kDebug);
    std::filesystem::remove(path_);
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path path_;
};

}  // namespace logging::testing
