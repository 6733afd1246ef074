// Starts many short supervised children at once, one thread each, the way
// entries that fall due together start their engines, and prints when each
// start returned, measured from the moment all threads were let go.
//
//   bench_engine_starts [CHILDREN [BALLAST_MB]]
//
// CHILDREN (default 1000) threads each start /bin/true as a supervised child
// and wait for it. BALLAST_MB (default 64) megabytes are allocated and
// touched first, since the cost of a start grows with the size of the
// process that starts it (the program holds its configuration, the libraries
// and every run's buffers). The aim: 1,000 starts within 5 s.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proc/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 1000;
  const long ballast_mb = argc > 2 ? std::atol(argv[2]) : 64;
  if (children <= 0 || ballast_mb < 0) {
    std::fprintf(stderr, "usage: bench_engine_starts [CHILDREN [BALLAST_MB]]\n");
    return 1;
  }
  std::vector<char> ballast(static_cast<std::size_t>(ballast_mb) << 20);
  std::memset(ballast.data(), 1, ballast.size());

  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  int ready = 0;
  Clock::time_point t0;
  std::vector<Clock::duration> returned(static_cast<std::size_t>(children));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(children));
  for (int i = 0; i < children; ++i) {
    threads.emplace_back([&, i] {
      proc::Options options;
      options.argv = {"/bin/true"};
      options.env = proc::Environment::current();
      options.env->set("MORVANE_BENCH_CHILD", std::to_string(i));
      options.in = proc::Stdio::kNull;
      options.out = proc::Stdio::kNull;
      options.err = proc::Stdio::kPipe;
      options.supervised = true;
      {
        std::unique_lock lock(mutex);
        ++ready;
        go.notify_all();
        go.wait(lock, [&] { return started; });
      }
      try {
        proc::Process child = proc::Process::spawn(options);
        returned[static_cast<std::size_t>(i)] = Clock::now() - t0;
        if (child.wait() != 0) ++failures;
      } catch (const std::exception& e) {
        returned[static_cast<std::size_t>(i)] = Clock::now() - t0;
        if (failures++ == 0) std::fprintf(stderr, "start failed: %s\n", e.what());
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    go.wait(lock, [&] { return ready == children; });
    t0 = Clock::now();
    started = true;
    go.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  const Clock::duration all = Clock::now() - t0;

  std::sort(returned.begin(), returned.end());
  const auto at = [&](double q) {
    return ms(
        returned[std::min(returned.size() - 1, static_cast<std::size_t>(q * returned.size()))]);
  };
  std::printf("%d supervised starts from %d threads at once, %ld MB ballast\n", children, children,
              ballast_mb);
  std::printf("  start returned after: first %.1f ms, median %.1f ms, 90%% %.1f ms, last %.1f ms\n",
              ms(returned.front()), at(0.5), at(0.9), ms(returned.back()));
  std::printf("  all children started and ended: %.1f ms; failures: %d\n", ms(all),
              failures.load());
  std::printf("  aim: the last start within 5000 ms: %s\n",
              ms(returned.back()) <= 5000 ? "met" : "missed");
  return failures.load() == children ? 1 : 0;
}
