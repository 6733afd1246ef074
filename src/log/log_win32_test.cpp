#include "log/log.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "log/test_log_file.h"

namespace logging {
namespace {

using testing::LogFile;

// Log files and the console are written in the ANSI code page; these tests
// run with the Western European one (Wine takes it from an English or German
// locale).
class Cp1252 : public LogFile {
 protected:
  void SetUp() override {
    if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 1252";
    LogFile::SetUp();
  }
};

TEST_F(Cp1252, WritesRecordsInTheCodePage) {
  log_to_file(path_, Level::kInfo);
  Logger("app").info("F\xc3\xbcge Repo A zum Scheduler hinzu.");
  Logger("root").error("Konnte Mail nicht senden", "\xe2\x82\xac line\n");
  EXPECT_EQ(contents(),
            "INFO:app:F\xfcge Repo A zum Scheduler hinzu.\n"
            "ERROR:root:Konnte Mail nicht senden\n  \x80 line\n");
}

TEST_F(Cp1252, EscapesWhatTheCodePageCannotHold) {
  EXPECT_EQ(to_system_encoding("Gr\xc3\xbc\xc3\x9f"
                               "e \xe2\x82\xac"),
            "Gr\xfc\xdf"
            "e \x80");
  EXPECT_EQ(to_system_encoding("\xe4\xb8\xad"
                               "a"),
            "\\u4e2da");
  EXPECT_EQ(to_system_encoding("\xf0\x9f\x98\x80"), "\\U0001f600");
  EXPECT_EQ(to_system_encoding("\xc4\x81"), "\\u0101");  // no best fit to "a"
  EXPECT_EQ(to_system_encoding("a\xff"
                               "b"),
            "a\\xffb");
}

}  // namespace
}  // namespace logging
