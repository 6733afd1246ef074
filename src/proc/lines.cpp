#include "proc/lines.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "proc/process.h"

namespace proc {

namespace {

ByteSource read_from(Pipe& pipe) {
  return [&pipe](char* buffer, std::size_t size) { return pipe.read(buffer, size); };
}

bool is_line_end(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

LineReader::LineReader(Pipe& pipe, std::size_t max_line) : LineReader(read_from(pipe), max_line) {}

LineReader::LineReader(ByteSource source, std::size_t max_line)
    : source_(std::move(source)),
      max_line_(max_line),
      buffer_(std::make_unique<char[]>(kBufferSize)) {}

bool LineReader::fill() {
  if (ended_) return false;
  std::size_t count = source_(buffer_.get(), kBufferSize);
  if (count > kBufferSize) throw std::logic_error("byte source returned more than asked for");
  if (count == 0) {
    ended_ = true;
    return false;
  }
  begin_ = 0;
  end_ = count;
  return true;
}

bool LineReader::next(std::string& line, bool& truncated) {
  line.clear();
  truncated = false;
  for (;;) {
    if (begin_ == end_ && !fill()) return !line.empty();
    if (after_cr_) {
      after_cr_ = false;
      if (buffer_[begin_] == '\n') {
        ++begin_;
        continue;
      }
    }
    const char* start = buffer_.get() + begin_;
    const char* stop = buffer_.get() + end_;
    const char* eol = std::find_if(start, stop, is_line_end);
    if (dropping_) {
      begin_ = static_cast<std::size_t>(eol - buffer_.get());
      if (eol == stop) continue;
      dropping_ = false;
      after_cr_ = *eol == '\r';
      ++begin_;
      continue;
    }
    std::size_t length = static_cast<std::size_t>(eol - start);
    std::size_t room = max_line_ - line.size();
    if (length > room) {
      line.append(start, room);
      begin_ += room;
      truncated = true;
      dropping_ = true;
      return true;
    }
    line.append(start, length);
    begin_ += length;
    if (eol != stop) {
      after_cr_ = *eol == '\r';
      ++begin_;
      return true;
    }
  }
}

TailDrain::TailDrain(Pipe& pipe, std::size_t max_lines, std::size_t max_bytes,
                     LineObserver each_line)
    : TailDrain(read_from(pipe), max_lines, max_bytes, std::move(each_line)) {}

TailDrain::TailDrain(ByteSource source, std::size_t max_lines, std::size_t max_bytes,
                     LineObserver each_line)
    : max_lines_(max_lines),
      max_bytes_(max_bytes),
      each_line_(std::move(each_line)),
      thread_([this, source = std::move(source)]() mutable { drain(std::move(source)); }) {}

TailDrain::~TailDrain() {
  if (thread_.joinable()) thread_.join();
}

void TailDrain::drain(ByteSource source) noexcept {
  try {
    LineReader reader(std::move(source), max_bytes_);
    std::string line;
    bool truncated = false;
    while (reader.next(line, truncated)) {
      if (each_line_) each_line_(line);
      keep(line);
    }
  } catch (...) {
    error_ = std::current_exception();
  }
}

void TailDrain::keep(std::string line) {
  joined_size_ += line.size() + (lines_.empty() ? 0 : 1);
  lines_.push_back(std::move(line));
  while (!lines_.empty() && (lines_.size() > max_lines_ || joined_size_ > max_bytes_)) {
    joined_size_ -= lines_.front().size() + (lines_.size() > 1 ? 1 : 0);
    lines_.pop_front();
  }
}

std::string TailDrain::finish() {
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(error_);
  std::string tail;
  tail.reserve(joined_size_);
  for (const std::string& line : lines_) {
    if (&line != &lines_.front()) tail += '\n';
    tail += line;
  }
  return tail;
}

}  // namespace proc
