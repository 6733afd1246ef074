#include "log/log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log/test_log_file.h"

namespace logging {
namespace {

using testing::LogFile;

// The tests run in a UTF-8 (or "C", taken as UTF-8) locale: text passes as
// it is.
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

TEST_F(LogFile, OtherCharactersThanControlsPassInUtf8) {
  struct Case {
    const char* what;
    std::string message, details;
    std::string written;
  };
  const Case cases[] = {
      {"C1 controls, but other characters pass",
       "\xc2\x9b"
       "31m \xc2\xa0\xc3\xa4",
       "", "ERROR:app:\\u009b31m \xc2\xa0\xc3\xa4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_to_stderr(Level::kDebug);
    std::filesystem::remove(path_);
    log_to_file(path_, Level::kDebug);
    Logger("app").error(c.message, c.details);
    EXPECT_EQ(contents(), c.written);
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

}  // namespace
}  // namespace logging
