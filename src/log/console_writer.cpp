#include "log/console_writer.h"

#include <system_error>
#include <utility>

#include "log/whole_lines.h"

namespace logging {

ConsoleWriter::ConsoleWriter(os::StandardStream stream, Limits limits,
                             std::function<std::string(std::size_t lost)> report_loss)
    : stream_(stream), limits_(limits), report_loss_(std::move(report_loss)) {}

ConsoleWriter::~ConsoleWriter() {
  // A started writer is never destroyed (see the class comment); detaching
  // keeps a mistaken destruction from ending the process in std::terminate.
  if (thread_.joinable()) thread_.detach();
}

bool ConsoleWriter::push(std::string text, Kind kind) {
  std::unique_lock lock(mutex_);
  const auto fits = [&] {
    return queue_.size() < limits_.entries &&
           (queue_.empty() || queued_bytes_ + text.size() <= limits_.bytes);
  };
  // A full queue behind a stream that still takes text is only a writer
  // that has fallen behind: wait for it. Once one write has taken longer
  // than kStalled the stream is held (a paused terminal, an unread pipe) and
  // the text is dropped.
  while (!fits()) {
    const auto now = std::chrono::steady_clock::now();
    const auto started = write_started_.value_or(now);
    if (write_started_ && now - started >= kStalled) {
      ++lost_;
      return false;
    }
    done_.wait_until(lock, started + kStalled);
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      ++lost_;  // no thread to be had: the line is lost, as on a held stream
      return false;
    }
  }
  queued_bytes_ += text.size();
  queue_.push_back({std::move(text), kind});
  ++taken_;
  if (idle_) work_.notify_one();
  return true;
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = taken_;
  return done_.wait_for(lock, limit,
                        [&] { return written_ >= target && lost_ == 0 && !reporting_; });
}

void ConsoleWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && lost_ == 0) {
      idle_ = true;
      work_.wait(lock, [&] { return !queue_.empty() || lost_ > 0; });
      idle_ = false;
      // Woken from idle: a moment for the lines that follow the first, so
      // that a busy engine's lines share writes and wake this thread once a
      // batch instead of once a line (push() wakes it only while idle).
      if (!queue_.empty() && queued_bytes_ < kBatch) {
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
    }
    if (queue_.empty()) {
      // Drained after a loss: say so, as the next entry on the stream.
      const std::size_t lost = lost_;
      lost_ = 0;
      reporting_ = true;
      write_started_ = std::chrono::steady_clock::now();
      lock.unlock();
      const std::string report = report_loss_(lost);
      write_entry(report, Kind::kLines);
      lock.lock();
      write_started_.reset();
      reporting_ = false;
      done_.notify_all();
      continue;
    }
    // Whole lines waiting one behind the other go out in one write, up to
    // kBatch bytes: a fast engine then costs a write per batch, not per line.
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.text.size();
    std::uint64_t entries = 1;
    if (entry.kind == Kind::kLines) {
      while (!queue_.empty() && queue_.front().kind == Kind::kLines &&
             entry.text.size() + queue_.front().text.size() <= kBatch) {
        entry.text += queue_.front().text;
        queued_bytes_ -= queue_.front().text.size();
        queue_.pop_front();
        ++entries;
      }
    }
    write_started_ = std::chrono::steady_clock::now();
    lock.unlock();
    write_entry(entry.text, entry.kind);
    lock.lock();
    write_started_.reset();
    written_ += entries;
    done_.notify_all();
  }
}

void ConsoleWriter::write_entry(const std::string& text, Kind kind) {
  if (text.empty()) return;
  if (kind == Kind::kRaw) {
    (void)os::write_record(stream_, text);
    return;
  }
  write_whole_lines(stream_, torn_, text);
}

}  // namespace logging
