#pragma once

// One standard stream written by a thread of its own, so that no caller ever
// waits on it: a terminal paused with Ctrl-S, a pipe nobody reads or a
// Windows console held by a selection stops that thread alone. Callers hand
// over whole texts into a queue bounded in entries and bytes. A caller that
// finds it full waits while the stream takes text (the writer has merely
// fallen behind), but once one write has been under way for kStalled the
// stream counts as held: what does not fit is then dropped whole and
// counted, never cut. Entries go out in the order
// they were taken, one write each. Once the queue has drained after a loss,
// `report_loss` is asked (on the writer's thread) for the text that tells
// how many entries were lost; it goes out on the stream as the next entry.
//
// Instances live until the process ends (it ends with std::_Exit; a writer
// may sit in a write that never returns), so they are made with new and
// never destroyed once started. push() and flush() may be called from any
// thread; `report_loss` runs on the writer's thread and must not call push()
// of the same writer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/console.h"

namespace logging {

class ConsoleWriter {
 public:
  struct Limits {
    std::size_t entries;
    std::size_t bytes;  // an entry above this is still taken into an empty queue
  };
  // How an entry is written: whole lines (a line after one that got out only
  // in part starts on a line of its own), or the program's own text as it is.
  enum class Kind { kLines, kRaw };

  ConsoleWriter(os::StandardStream stream, Limits limits,
                std::function<std::string(std::size_t lost)> report_loss);
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;
  // Only for a writer that never started its thread (one that lost the race
  // to be the process's writer).
  ~ConsoleWriter();

  // Whole lines queued together go out in one write of at most this many
  // bytes (a longer line alone).
  static constexpr std::size_t kBatch = 64 * 1024;
  // How long the writer lets lines gather after the first before it writes.
  static constexpr std::chrono::microseconds kGather{500};
  // How long one write may take before the stream counts as held.
  static constexpr std::chrono::milliseconds kStalled{250};

  // Queues `text` for the stream, or drops and counts it when the queue is
  // full and the stream held. Waits at most kStalled on a held stream, and
  // not at all once it has been held that long. False when dropped.
  bool push(std::string text, Kind kind);

  // Waits until every entry taken so far, and the report of any loss, has
  // been written, or `limit` has passed. True when all went out.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();
  void write_entry(const std::string& text, Kind kind);

  const os::StandardStream stream_;
  const Limits limits_;
  const std::function<std::string(std::size_t)> report_loss_;

  struct Entry {
    std::string text;
    Kind kind;
  };
  std::mutex mutex_;
  std::condition_variable work_;  // an entry or a loss to report
  std::condition_variable done_;  // `written_` or `lost_` moved
  std::deque<Entry> queue_;       // guarded by mutex_
  std::size_t queued_bytes_ = 0;  // guarded by mutex_
  std::size_t lost_ = 0;          // dropped since the last report; guarded by mutex_
  bool reporting_ = false;        // a loss report on its way; guarded by mutex_
  bool idle_ = false;             // the writer waits for work; guarded by mutex_
  // When the write under way began; empty between writes. Guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> write_started_;
  std::uint64_t taken_ = 0;    // entries taken; guarded by mutex_
  std::uint64_t written_ = 0;  // entries done; guarded by mutex_
  std::thread thread_;         // started with the first entry; guarded by mutex_
  bool torn_ = false;          // the writer thread's own: the last line got out in part
};

}  // namespace logging
