#include "log/log.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace logging {
namespace {

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("morvane-log-test-" + std::to_string(::getpid()) + ".log");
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

TEST_F(LogFile, WritesRecordsWithDetailLinesAtTheThreshold) {
  log_to_file(path_, Level::kInfo);
  Logger("app").debug("dropped");
  Logger("app").info("Füge Repo A zum Scheduler hinzu.");
  Logger("sched").warning("late");
  Logger("root").error("Konnte Mail nicht senden", "line one\nline two\n");
  EXPECT_EQ(contents(),
            "INFO:app:Füge Repo A zum Scheduler hinzu.\n"
            "WARNING:sched:late\n"
            "ERROR:root:Konnte Mail nicht senden\n  line one\n  line two\n");
}

TEST_F(LogFile, AppendsAndNeverTruncates) {
  { std::ofstream(path_) << "earlier\n"; }
  log_to_file(path_, Level::kError);
  Logger("app").info("dropped");
  Logger("app").error("kept");
  EXPECT_EQ(contents(), "earlier\nERROR:app:kept\n");
}

TEST_F(LogFile, UnopenableFileThrowsAndKeepsTheDestination) {
  log_to_file(path_, Level::kDebug);
  EXPECT_THROW(log_to_file("/nonexistent-dir/x.log", Level::kDebug), std::system_error);
  Logger("app").info("still here");
  EXPECT_EQ(contents(), "INFO:app:still here\n");
}

TEST_F(LogFile, RecordsOfManyThreadsStayWhole) {
  log_to_file(path_, Level::kDebug);
  constexpr int kThreads = 8, kRecords = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        Logger("app").info(std::to_string(t) + payload, "detail " + std::to_string(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(contents());
  std::string record, detail;
  int count = 0;
  while (std::getline(lines, record)) {
    ASSERT_TRUE(std::getline(lines, detail));
    ASSERT_EQ(record.rfind("INFO:app:", 0), 0u);
    std::string thread_id = record.substr(9, record.size() - 9 - payload.size());
    ASSERT_EQ(record.substr(9 + thread_id.size()), payload);
    ASSERT_EQ(detail, "  detail " + thread_id);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(ToSystemEncoding, EscapesWhatUtf8CannotHold) {
  // The tests run in a UTF-8 (or "C", taken as UTF-8) locale.
  EXPECT_EQ(to_system_encoding("Grüße €"), "Grüße €");
  EXPECT_EQ(to_system_encoding("a\xff"
                               "b"),
            "a\\xffb");
  EXPECT_EQ(to_system_encoding("\xc3"), "\\xc3");
  EXPECT_EQ(to_system_encoding("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // a lone surrogate
}

TEST(Describe, GivesTheMessagesOfNestedErrorsAndNoTypeNames) {
  try {
    try {
      throw std::invalid_argument("inner problem");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer problem"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "outer problem\ninner problem");
  }
  struct Case {
    const char* what;
    std::exception_ptr error;
    const char* text;
  };
  const Case cases[] = {
      {"not an exception class", std::make_exception_ptr(42), "unknown error"},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"a JSON library error",
       std::make_exception_ptr(
           std::runtime_error("[json.exception.out_of_range.406] number overflow")),
       "number overflow"},
      {"an empty message", std::make_exception_ptr(std::runtime_error("")), "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(c.error), c.text);
  }
}

}  // namespace
}  // namespace logging
