#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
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

// One of this process's standard streams on a pipe that is full and that
// nobody reads, until drain() or the end of the object.
class UnreadPipe {
 public:
  static constexpr std::string_view kFiller =
      "filler line that holds the pipe full, sixty-four bytes long....\n";

  explicit UnreadPipe(int stream) : stream_(stream) {
    (void)flush_console();
    std::fflush(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = ends[0];
    // Whole filler lines until the pipe takes no more: writes of up to
    // PIPE_BUF bytes go in whole or not at all.
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    while (::write(ends[1], kFiller.data(), kFiller.size()) > 0) ++fillers_;
    ::fcntl(ends[1], F_SETFL, 0);
    saved_ = ::dup(stream_);
    ::dup2(ends[1], stream_);
    ::close(ends[1]);
  }
  ~UnreadPipe() {
    // Whatever the writer still has goes into the pipe, read and thrown
    // away, until the stream is back where it was.
    std::thread reader([this] { (void)read_until([](const std::string&) { return false; }); });
    (void)flush_console(std::chrono::seconds(10));
    ::dup2(saved_, stream_);
    ::close(saved_);
    reader.join();
    ::close(read_end_);
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  [[nodiscard]] int fillers() const { return fillers_; }

  // Reads the pipe until what was read satisfies `enough`, the pipe ends or
  // 30 s pass without data.
  std::string read_until(const std::function<bool(const std::string&)>& enough) {
    std::string text;
    char buffer[65536];
    while (!enough(text)) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int stream_;
  int saved_ = -1;
  int read_end_ = -1;
  int fillers_ = 0;
};

// A console nobody reads holds up neither the threads that print and log
// nor the log file: they return while the pipe stays full, the log file has
// every record whole, and what the pipe gets once it is read is whole lines
// in each thread's order, the dropped ones counted by one record at the end
// that the log file gets as well.

// "T I pppp…" (40 p's), a line of thread T's I-th print: T and I, or false.
bool parse_shown(const std::string& text, int& thread, int& index) {
  const std::size_t a = text.find(' ');
  const std::size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  if (b == std::string::npos || a == 0 || b == a + 1) return false;
  const std::string first = text.substr(0, a), second = text.substr(a + 1, b - a - 1);
  const auto digits = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(first) || !digits(second) || text.substr(b + 1) != std::string(40, 'p')) return false;
  thread = std::stoi(first);
  index = std::stoi(second);
  return true;
}

// The count of "WARNING:log:N Zeilen der Konsole verworfen", or -1.
int parse_lost(const std::string& line) {
  const std::string head = "WARNING:log:", tail = " Zeilen der Konsole verworfen";
  if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0 ||
      !line.ends_with(tail)) {
    return -1;
  }
  const std::string n = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(n);
}

TEST_F(LogFile, AnUnreadConsoleHoldsUpNoThreadAndLosesOnlyWholeCountedLines) {
  struct Case {
    const char* what;
    int stream;
    bool log_to_file;  // else the log goes to standard error, the blocked stream
  };
  const Case cases[] = {
      {"standard output, the log in a file", STDOUT_FILENO, true},
      {"standard error, where the log goes", STDERR_FILENO, false},
  };
  constexpr int kThreads = 20, kLines = 300;
  const std::string payload(40, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    if (c.log_to_file) log_to_file(path_, Level::kInfo);
    std::string console, failure;
    int fillers = 0;
    {
      UnreadPipe pipe(c.stream);
      fillers = pipe.fillers();
      std::atomic<int> done{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) {
            const std::string text = fmt::format("{} {} {}", t, i, payload);
            if (c.log_to_file) print_line(text);
            Logger("app").info(text);
          }
          ++done;
        });
      }
      // Bounded only against a hang: the threads never wait on the pipe.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (done < kThreads && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (done < kThreads) failure = "the threads waited on the unread pipe";
      console = pipe.read_until([](const std::string& text) {
        return text.find(" Zeilen der Konsole verworfen\n") != std::string::npos;
      });
      for (auto& thread : threads) thread.join();
    }
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(flush_console(std::chrono::seconds(10)));

    // The pipe: the filler, then whole lines, each thread's in order, then
    // the count of those dropped.
    std::istringstream lines(console);
    std::string line;
    for (int f = 0; f < fillers; ++f) {
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_EQ(line + "\n", UnreadPipe::kFiller);
    }
    const std::string prefix = c.log_to_file ? "" : "INFO:app:";
    std::map<int, int> next;  // thread -> its next line
    int written = 0, dropped = -1;
    std::string lost_record;
    while (std::getline(lines, line)) {
      if (const int n = parse_lost(line); n >= 0) {
        dropped = n;
        lost_record = line;
        break;
      }
      ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
      const std::string text = line.substr(prefix.size());
      int t = 0, i = 0;
      ASSERT_TRUE(parse_shown(text, t, i)) << line;
      ASSERT_GE(i, next[t]) << line;
      next[t] = i + 1;
      ++written;
    }
    EXPECT_GT(dropped, 0) << console.substr(0, 2000);
    EXPECT_EQ(written + dropped, kThreads * kLines);
    EXPECT_FALSE(std::getline(lines, line)) << "after the count: " << line;

    if (c.log_to_file) {
      // The log file: every record whole, then the count of the console's
      // dropped lines.
      std::istringstream records(contents());
      int count = 0;
      std::string record;
      while (std::getline(records, record) && record != lost_record) {
        ASSERT_EQ(record.rfind("INFO:app:", 0), 0u) << record;
        int t = 0, i = 0;
        ASSERT_TRUE(parse_shown(record.substr(9), t, i)) << record;
        ++count;
      }
      EXPECT_EQ(count, kThreads * kLines);
      EXPECT_EQ(record, lost_record);
      EXPECT_FALSE(std::getline(records, record)) << record;
    }
    log_to_stderr(Level::kDebug);
  }
}

}  // namespace
}  // namespace logging
