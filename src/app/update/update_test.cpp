#include "app/update/update.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_stream.h"
#include "tests/support/support_files.h"

namespace app {
namespace {

using nlohmann::json;

// Standard output of `action`, byte for byte.
std::string console_of(const std::function<void()>& action) {
  testsupport::TempDir dir;
  const auto out = dir.path() / "stdout.txt";
  {
    testsupport::CaptureStdout capture(out);
    action();
  }
  return testsupport::read_file(out);
}

TEST(PrintChanges, PrintsTheHeadingAndOneLinePerChange) {
  struct Case {
    const char* what;
    json custom;
    std::string printed;
  };
  const Case cases[] = {
      {"absent", json(nullptr), ""},
      {"empty", json::object(), ""},
      {"two changes in list order",
       json::parse(R"({"changes":["Neue Mail-Vorlage","fix: engine 0.18"]})"),
       "changes in this update:\n\t- Neue Mail-Vorlage\n\t- fix: engine 0.18\n"},
      {"no changes key", json::parse(R"({"released":"2026-12-01"})"), "changes in this update:\n"},
      {"empty changes list", json::parse(R"({"changes":[]})"), "changes in this update:\n"},
      {"non-text entries as JSON", json::parse(R"({"changes":[7,{"a":1},null]})"),
       "changes in this update:\n\t- 7\n\t- {\"a\":1}\n\t- null\n"},
      {"control characters escaped", json::parse(R"({"changes":["a\tb\nc\u001b[2J"]})"),
       "changes in this update:\n\t- a\\tb\\nc\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_of([&] { print_changes(c.custom); }), c.printed);
  }
}

TEST(PrintChanges, MetadataOfTheWrongShapeFailsBeforePrinting) {
  const json cases[] = {
      json::parse(R"({"changes":"one change"})"),
      json::parse(R"({"changes":{"a":"b"}})"),
      json::parse(R"(["changes"])"),
      json("changes"),
  };
  for (const json& custom : cases) {
    SCOPED_TRACE(custom.dump());
    EXPECT_EQ(console_of([&] { EXPECT_THROW(print_changes(custom), UpdateError); }), "");
  }
}

TEST(ProgressHook, OverwritesOneLineAndEndsItAtTheFullSize) {
  struct Case {
    std::uint64_t downloaded, expected;
    std::string printed;
  };
  const Case cases[] = {
      {0, 4, "\r0.0%"},
      {1, 4, "\r25.0%"},
      {1, 3, "\r33.3%"},
      {2, 3, "\r66.7%"},
      {999, 1000, "\r99.9%"},
      {9999, 10000, "\r100.0%"},  // rounds to 100.0 but is below it: no line end
      {4, 4, "\r100.0%\n"},
      {6, 5, "\r120.0%\n"},
      {3'000'000'000, 6'000'000'000, "\r50.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.downloaded << " of " << c.expected);
    EXPECT_EQ(console_of([&] { progress_hook(c.downloaded, c.expected); }), c.printed);
  }
}

TEST(ProgressHook, ADownloadReportsItsProgressOnOneLine) {
  EXPECT_EQ(console_of([] {
              for (std::uint64_t done : {0, 512, 1024, 2048}) progress_hook(done, 2048);
            }),
            "\r0.0%\r25.0%\r50.0%\r100.0%\n");
}

TEST(ProgressHook, ZeroExpectedSizeFailsBeforePrinting) {
  for (std::uint64_t downloaded : {0, 1}) {
    SCOPED_TRACE(downloaded);
    EXPECT_EQ(console_of([&] { EXPECT_THROW(progress_hook(downloaded, 0), UpdateError); }), "");
  }
}

}  // namespace
}  // namespace app
