#pragma once

// Reading a child's output as lines, with bounded memory however much it
// writes. Platform-neutral: both classes read through Pipe::read or any byte
// source of the same shape.

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace proc {

class Pipe;

// Reads up to `size` bytes into the buffer and returns how many, blocking
// until at least one is there; 0 at end of stream. May throw.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

// Splits a byte stream into lines. A line ends at LF, at CR LF or at a lone
// CR; a CR is handed out at once, without waiting for the next byte, and an
// LF right after it then belongs to no line. A last line without an end is
// handed out at end of stream. Line ends are not part of the line. A line
// longer than max_line bytes is cut: its first max_line bytes are handed out
// marked truncated as soon as the next byte shows it is longer, and the rest
// up to its end is dropped. Memory stays bounded by max_line plus the read
// buffer.
//
// The source (a Pipe by reference) must outlive the reader. Not
// synchronised: one thread at a time. Errors of the source propagate from
// next().
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 16 * 1024 * 1024;

  explicit LineReader(Pipe& pipe, std::size_t max_line = kDefaultMaxLine);
  explicit LineReader(ByteSource source, std::size_t max_line = kDefaultMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Gives the next line and whether it was cut; false at end of stream.
  [[nodiscard]] bool next(std::string& line, bool& truncated);

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Refills the buffer; false at end of stream.
  bool fill();

  ByteSource source_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
  bool after_cr_ = false;  // the last line ended at a CR: skip an LF that follows
  bool dropping_ = false;  // inside the dropped rest of a cut line
};

// Drains a stream on a thread of its own, from construction until the stream
// ends, keeping only a bounded tail: the last max_lines lines, and of those
// only as many of the last as fit in max_bytes when joined by '\n'. Lines are
// split as LineReader does; a line longer than max_bytes counts with its first
// max_bytes bytes.
//
// `each_line`, when given, sees every line (cut lines with their first
// max_bytes bytes) on the drain's thread as it is read, also those that fall
// out of the tail; finish() returns after its last call.
//
// The source (a Pipe by reference) must outlive this object and must not be
// used elsewhere while it drains. finish() and the destructor are for the
// thread that constructed it; the destructor joins the drain, so it blocks
// until the stream ends.
class TailDrain {
 public:
  using LineObserver = std::function<void(const std::string&)>;

  explicit TailDrain(Pipe& pipe, std::size_t max_lines = 20, std::size_t max_bytes = 4096,
                     LineObserver each_line = {});
  TailDrain(ByteSource source, std::size_t max_lines, std::size_t max_bytes,
            LineObserver each_line = {});
  ~TailDrain();
  TailDrain(const TailDrain&) = delete;
  TailDrain& operator=(const TailDrain&) = delete;

  // Waits for the end of the stream and gives the tail, lines joined by '\n'
  // (the same on later calls). Rethrows an error of the source.
  [[nodiscard]] std::string finish();

 private:
  void drain(ByteSource source) noexcept;
  void keep(std::string line);

  std::size_t max_lines_;
  std::size_t max_bytes_;
  LineObserver each_line_;
  std::deque<std::string> lines_;
  std::size_t joined_size_ = 0;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace proc
