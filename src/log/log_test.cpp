#include "log/log.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/test_log_file.h"

namespace logging {
namespace {

using testing::LogFile;

TEST_F(LogFile, AppendsAndNeverTruncates) {
  { std::ofstream(path_, std::ios::binary) << "earlier\n"; }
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

TEST_F(LogFile, EveryRecordStaysOneLineWhateverItsTextHolds) {
  struct Case {
    const char* what;
    std::string message, details;
    std::string written;
  };
  const Case cases[] = {
      {"a line break in a name forges no record", "Backup von evil\nINFO:root:forged", "",
       "ERROR:app:Backup von evil\\nINFO:root:forged\n"},
      {"terminal controls", "a\x1b[2Jb\a\rc\td\x7f", "",
       "ERROR:app:a\\x1b[2Jb\\x07\\rc\\td\\x7f\n"},
      {"NUL", std::string("a\0b", 3), "", "ERROR:app:a\\x00b\n"},
      {"detail lines are indented and escaped", "m", "ERROR:app:x\r\n\nlast\n",
       "ERROR:app:m\n  ERROR:app:x\\r\n  \n  last\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log lets go of the file first: Windows keeps an open file's name.
    log_to_stderr(Level::kDebug);
    std::filesystem::remove(path_);
    log_to_file(path_, Level::kDebug);
    Logger("app").error(c.message, c.details);
    EXPECT_EQ(contents(), c.written);
  }
}

// Threads that convert text for the system and then end, as every job run's
// thread does, while other threads fill and check memory of their own. A
// per-thread object left behind by the conversion once wrote into freed
// memory at the end of its thread in the Windows build: here the checkers
// would see their bytes change, or the process would fault.
TEST(SystemEncoding, ThreadsThatEndLeaveTheMemoryOfOthersAlone) {
  std::atomic<bool> stop = false, changed = false;
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t) {
    checkers.emplace_back([&] {
      while (!stop) {
        std::vector<std::string> blocks;
        for (int i = 0; i < 200; ++i) blocks.emplace_back(16 + (i % 64) * 8, 'x');
        std::this_thread::yield();
        for (const std::string& block : blocks) {
          if (block.find_first_not_of('x') != std::string::npos) changed = true;
        }
      }
    });
  }
  for (int round = 0; round < 250 && !changed; ++round) {
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back(
          [] { (void)to_system_encoding("F\xc3\xbcge Repo \xc3\x9c zum Scheduler hinzu."); });
    }
    for (std::thread& run : runs) run.join();
  }
  stop = true;
  for (std::thread& checker : checkers) checker.join();
  EXPECT_FALSE(changed);
}

TEST(MaskSecrets, ReplacesOnlyLongEnoughSecretsExactly) {
  struct Case {
    const char* what;
    std::vector<std::string> secrets;
    std::string text, masked;
  };
  const Case cases[] = {
      {"every occurrence of each secret",
       {"Sup3r-S3cret", "aws-Secret-4711"},
       "RESTIC_PASSWORD=Sup3r-S3cret AWS=aws-Secret-4711 again Sup3r-S3cret",
       "RESTIC_PASSWORD=*** AWS=*** again ***"},
      {"a short secret damages no word and gives nothing away",
       {"t", "pass", "1234567"},
       "Couldn't connect to server: wrong password 1234567",
       "Couldn't connect to server: wrong password 1234567"},
      {"eight bytes are masked", {"12345678"}, "pin 12345678.", "pin ***."},
      {"a mask never forms a secret anew", {"********"}, "****************", "******"},
      {"nothing to mask", {}, "plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secrets(c.text, c.secrets), c.masked);
  }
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
