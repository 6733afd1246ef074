#include "log/log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
      {"C1 controls, but other characters pass",
       "\xc2\x9b"
       "31m \xc2\xa0\xc3\xa4",
       "", "ERROR:app:\\u009b31m \xc2\xa0\xc3\xa4\n"},
      {"detail lines are indented and escaped", "m", "ERROR:app:x\r\n\nlast\n",
       "ERROR:app:m\n  ERROR:app:x\\r\n  \n  last\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    log_to_file(path_, Level::kDebug);
    Logger("app").error(c.message, c.details);
    EXPECT_EQ(contents(), c.written);
  }
}

// A log file that runs out of space in the middle of a record (the file size
// limit stands in for a full disk, and needs no privilege): once space comes
// back, the next record starts on a line of its own.
TEST_F(LogFile, ARecordCutShortByAFullDiskIsNotContinued) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    log_to_file(path_, Level::kDebug);
    Logger("app").info("first");      // 15 bytes
    rlimit limit{20, RLIM_INFINITY};  // room for 5 more
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Logger("app").info("second record, cut short");  // only "INFO:" gets out
    Logger("app").info("lost entirely");
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Logger("app").info("third");
    Logger("app").info("fourth");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(contents(), "INFO:app:first\nINFO:\nINFO:app:third\nINFO:app:fourth\n");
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
