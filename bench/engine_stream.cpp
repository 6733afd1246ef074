// Following a long engine output stream: how one backup run compares with
// merely reading the same bytes (`cat stream > /dev/null`), and whether its
// memory stays flat as the number of records grows.
//
// For each record count the stream (status records, then one summary) is
// written to a file; a fake engine in a scratch working directory answers
// "unlock" at once and "backup" by exec'ing cat on that file. Each backup run
// happens in a forked child with standard output on /dev/null, so that the
// child's VmHWM is the peak of that run alone; the child sends its figures
// back through a pipe. For reference it also times the fake engine writing
// the stream into a pipe that is read and thrown away: no reader of the
// engine's output can be faster than that.
//
// Usage: bench_engine_stream [N ...]   (default: 1000 1000000)
// Prints figures only; the exit status is 0 whether the targets are met or
// not, 1 when a run could not be measured.

#include <fcntl.h>
#include <langinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/backup/backup.h"
#include "app/config/deployment.h"
#include "bench/bench_support.h"
#include "log/log.h"
#include "proc/process.h"

namespace {

constexpr int kCatRuns = 5;
constexpr double kRatioTarget = 3.0;
constexpr long kRssGrowthTargetKib = 1024;

constexpr const char* kFakeEngine =
    "#!/bin/sh\n"
    "# Fake engine: \"unlock\" succeeds, \"backup\" replays the stream in $BENCH_STREAM.\n"
    "case \"$1\" in\n"
    "  backup) exec cat \"$BENCH_STREAM\" ;;\n"
    "  *) exit 0 ;;\n"
    "esac\n";

constexpr const char* kSummary =
    R"({"message_type":"summary","files_new":2,"files_changed":0,"files_unmodified":0,)"
    R"("dirs_new":1,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":2,"tree_blobs":2,)"
    R"("data_added":1024,"total_files_processed":2,"total_bytes_processed":60,)"
    R"("total_duration":0.5,"snapshot_id":"0123abcd"})";

// Writes `count` status records shaped like restic 0.14's, then the summary.
// Streams through a small buffer so that the parent stays small: a forked
// child starts with the parent's resident pages. Returns the stream's size.
std::uintmax_t write_stream(const std::filesystem::path& file, long count) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot create " + file.string());
  constexpr long kTotalFiles = 1200;
  constexpr long kTotalBytes = 73400320;
  fmt::memory_buffer buffer;
  auto flush = [&] {
    if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
      std::fclose(out);
      throw std::runtime_error("cannot write " + file.string());
    }
    buffer.clear();
  };
  for (long i = 0; i < count; ++i) {
    double done = static_cast<double>(i) / static_cast<double>(count);
    long files_done = static_cast<long>(done * kTotalFiles);
    long bytes_done = static_cast<long>(done * kTotalBytes);
    fmt::format_to(std::back_inserter(buffer),
                   R"({{"message_type":"status","percent_done":{},"total_files":{},)"
                   R"("files_done":{},"total_bytes":{},"bytes_done":{},)"
                   R"("current_files":["/home/user/docs/report-{:04}.pdf"]}})"
                   "\n",
                   done, kTotalFiles, files_done, kTotalBytes, bytes_done, files_done);
    if (buffer.size() >= 1 << 20) flush();
  }
  fmt::format_to(std::back_inserter(buffer), "{}\n", kSummary);
  flush();
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + file.string());
  return std::filesystem::file_size(file);
}

// Mean wall time of kCatRuns calls of `run`, after one unmeasured call.
double mean_seconds(const std::function<void()>& run) {
  run();
  double total = 0;
  for (int i = 0; i < kCatRuns; ++i) {
    bench::Clock::time_point start = bench::Clock::now();
    run();
    total += bench::seconds_since(start);
  }
  return total / kCatRuns;
}

// Average wall time of `cat stream` with its output on /dev/null, process
// start and end included, after one unmeasured run.
double cat_seconds(const std::filesystem::path& stream) {
  proc::Options options;
  options.argv = {"cat", stream.string()};
  options.out = proc::Stdio::kNull;
  auto run = [&] {
    proc::Process cat = proc::Process::spawn(options);
    if (int status = cat.wait(); status != 0) {
      throw std::runtime_error(fmt::format("cat ended with status {}", status));
    }
  };
  return mean_seconds(run);
}

// Average wall time of the fake engine replaying the stream into a pipe that
// is read and discarded: the floor for any reader of the engine's output.
double pipe_seconds(const std::filesystem::path& work, const std::filesystem::path& stream) {
  proc::Options options;
  options.argv = {(work / "morvane_linux_64").string(), "backup"};
  options.env = proc::Environment::current();
  options.env->set("BENCH_STREAM", stream.string());
  options.out = proc::Stdio::kPipe;
  std::vector<char> buffer(64 * 1024);
  auto run = [&] {
    proc::Process engine = proc::Process::spawn(options);
    while (engine.out().read(buffer.data(), buffer.size()) > 0) {
    }
    if (int status = engine.wait(); status != 0) {
      throw std::runtime_error(fmt::format("the fake engine ended with status {}", status));
    }
  };
  return mean_seconds(run);
}

// What a child reports about its backup run. Fixed-size, sent in one write.
struct RunFigures {
  bool ok = false;
  double seconds = 0;
  long rss_before_kib = -1;  // VmRSS just before app::backup
  long hwm_kib = -1;         // VmHWM just before the child exits
  char error[1024] = {};
};

[[noreturn]] void run_child(int report_fd, const std::filesystem::path& work,
                            const std::filesystem::path& stream,
                            const std::filesystem::path& error_file, const nlohmann::json& repo) {
  RunFigures figures;
  try {
    if (::chdir(work.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "chdir " + work.string());
    }
    // Single-threaded here: the engine's environment is taken from ours.
    ::setenv("BENCH_STREAM", stream.c_str(), 1);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int error_fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (null_fd < 0 || error_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "open /dev/null or error file");
    }
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(error_fd, STDERR_FILENO);
    figures.rss_before_kib =
        bench::status_field(bench::read_file("/proc/self/status"), "VmRSS").value_or(-1);
    bench::Clock::time_point start = bench::Clock::now();
    (void)app::backup(repo);
    // Until the last console line and log record are out: the figure covers
    // writing them, not only queueing them.
    (void)logging::flush_console(std::chrono::seconds(60));
    figures.seconds = bench::seconds_since(start);
    figures.hwm_kib =
        bench::status_field(bench::read_file("/proc/self/status"), "VmHWM").value_or(-1);
    figures.ok = true;
  } catch (const std::exception& e) {
    std::string text = logging::describe(e);
    std::snprintf(figures.error, sizeof figures.error, "%s", text.c_str());
  }
  (void)!::write(report_fd, &figures, sizeof figures);
  std::_Exit(0);
}

// Runs app::backup(repo) in a forked child and collects its figures.
RunFigures run_backup(const std::filesystem::path& work, const std::filesystem::path& stream,
                      const std::filesystem::path& error_file, const nlohmann::json& repo) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], work, stream, error_file, repo);
  }
  ::close(fds[1]);
  RunFigures figures;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&figures);
  while (got < sizeof figures) {
    ssize_t n = ::read(fds[0], bytes + got, sizeof figures - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof figures) {
    figures = RunFigures{};
    std::snprintf(figures.error, sizeof figures.error, "child ended without figures (status %d)",
                  status);
  }
  return figures;
}

struct Row {
  long count;
  std::uintmax_t bytes;
  double cat;
  double pipe;
  RunFigures run;
  bool summary_logged;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");  // as the program does: the console encoding follows it
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) {
    long n = std::strtol(argv[i], nullptr, 10);
    if (n <= 0) {
      std::fprintf(stderr, "usage: %s [N ...]  (record counts above zero)\n", argv[0]);
      return 2;
    }
    counts.push_back(n);
  }
  if (counts.empty()) counts = {1000, 1000000};

  try {
    app::set_deployment_file("/nonexistent");  // the report mail only logs its failure
    bench::TempDir dir("morvane-bench-stream");
    const std::filesystem::path work = dir.path() / "work";
    std::filesystem::create_directory(work);
    bench::write_executable(work / "morvane_linux_64", kFakeEngine);
    const nlohmann::json repo = {
        {"REPO_NAME", "bench"},     {"REPO_URL", (dir.path() / "repo").string()},
        {"REPO_BACKEND", "LOCAL"},  {"FILES_TO_BACKUP", "/data"},
        {"EXCLUDE_FILES", ""},      {"RESTIC_PASSWORD", "pw"},
        {"RESTIC_PACK_SIZE", "16"}, {"BACKUP_INTERVAL", 60}};

    fmt::print("Engine stream benchmark: status records + 1 summary, console on /dev/null\n");
    fmt::print("locale codeset: {}; cat time = mean of {} runs; backup = 1 run per N\n\n",
               nl_langinfo(CODESET), kCatRuns);

    std::vector<Row> rows;
    for (long count : counts) {
      const std::filesystem::path stream = dir.path() / fmt::format("stream-{}.jsonl", count);
      const std::filesystem::path error_file = dir.path() / fmt::format("stderr-{}.txt", count);
      Row row{
          count, write_stream(stream, count), cat_seconds(stream), pipe_seconds(work, stream), {},
          false};
      row.run = run_backup(work, stream, error_file, repo);
      std::string errors = bench::read_file(error_file);
      row.summary_logged = errors.find("INFO:root:Backupprozess beendet: ") != std::string::npos;
      std::filesystem::remove(stream);
      if (!row.run.ok || !row.summary_logged) {
        fmt::print(stderr, "run with N={} failed: {}\nits log:\n{}\n", count,
                   row.run.ok ? "no summary logged" : row.run.error, errors);
        return 1;
      }
      rows.push_back(row);
    }

    fmt::print("{:>9}  {:>10}  {:>10}  {:>10}  {:>11}  {:>7}  {:>9}  {:>9}  {:>10}  {:>10}\n", "N",
               "stream", "cat", "pipe", "backup", "ratio", "vs pipe", "us/rec", "RSS before",
               "peak RSS");
    for (const Row& r : rows) {
      fmt::print(
          "{:>9}  {:>6.1f} MiB  {:>7.2f} ms  {:>7.2f} ms  {:>8.2f} ms  {:>6.1f}x  {:>8.1f}x  "
          "{:>9.3f}  {:>10}  {:>10}\n",
          r.count, static_cast<double>(r.bytes) / (1 << 20), r.cat * 1e3, r.pipe * 1e3,
          r.run.seconds * 1e3, r.run.seconds / r.cat, r.run.seconds / r.pipe,
          r.run.seconds * 1e6 / static_cast<double>(r.count + 1),
          bench::format_kib(r.run.rss_before_kib), bench::format_kib(r.run.hwm_kib));
    }
    fmt::print(
        "\ncat: `cat stream > /dev/null`; pipe: the fake engine into a pipe, read and discarded;\n"
        "backup: app::backup, unlock included; ratio: backup / cat; peak RSS: the child's VmHWM\n");

    fmt::print("\nTargets\n");
    for (const Row& r : rows) {
      double ratio = r.run.seconds / r.cat;
      fmt::print("  N={:<9} backup within {:.0f}x of cat: {:.1f}x  -> {}\n", r.count, kRatioTarget,
                 ratio, bench::met(ratio <= kRatioTarget));
    }
    if (rows.size() >= 2) {
      const Row& small = *std::min_element(
          rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count < b.count; });
      const Row& large = *std::max_element(
          rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.count < b.count; });
      long growth = large.run.hwm_kib - small.run.hwm_kib;
      fmt::print("  peak RSS N={} within 1 MiB of N={}: {:+} KiB  -> {}\n", large.count,
                 small.count, growth, bench::met(growth <= kRssGrowthTargetKib));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_engine_stream: {}\n", logging::describe(e));
    return 1;
  }
  return 0;
}
