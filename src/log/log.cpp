#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "log/console_writer.h"
#include "log/whole_lines.h"
#include "os/console.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "os/text_encoding.h"

namespace logging {
namespace {

// The one destination of all records: a log file of our own, written by the
// caller under the mutex, or else standard error through its console writer.
struct Destination {
  std::mutex mutex;
  os::FileDescriptor file;  // not open: standard error
  bool torn = false;        // the last record to the file got out only in part
  Level threshold = Level::kDebug;
};

Destination& destination() {
  static Destination* d = new Destination;  // never destroyed: used until _Exit
  return *d;
}

// The log's own name, for what the log itself has to say.
constexpr std::string_view kLogName = "log";

// Bounds of each console stream's queue: room for bursts of engine output on
// a slow terminal, and a few megabytes at most when nothing is read.
constexpr ConsoleWriter::Limits kConsoleLimits{.entries = 4096, .bytes = 1024 * 1024};

std::string format_record(Level level, std::string_view logger, std::string_view message,
                          std::string_view details = {});
std::string lost_lines_report(os::StandardStream stream, std::size_t lost);

// The writers of standard output [0] and standard error [1], made at first
// use. A forked child has none of its parent's threads: it forgets the
// parent's writers (leaving them be, as their locks may be held) and makes
// its own.
std::atomic<ConsoleWriter*> writers[2];

void forget_writers() {
  for (auto& slot : writers) slot.store(nullptr, std::memory_order_relaxed);
}

// A program that ends by returning from main (or by exit()) still gets its
// queued lines out, within the bound; std::_Exit callers flush themselves.
void flush_at_exit() {
  (void)flush_console(kConsoleFlushLimit);
}

ConsoleWriter& writer(os::StandardStream stream) {
  static const bool registered =
      (os::call_in_forked_children(&forget_writers), std::atexit(&flush_at_exit), true);
  (void)registered;
  std::atomic<ConsoleWriter*>& slot = writers[stream == os::StandardStream::kOutput ? 0 : 1];
  ConsoleWriter* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto* made = new ConsoleWriter(stream, kConsoleLimits, [stream](std::size_t lost) {
    return lost_lines_report(stream, lost);
  });
  if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread was first; this one never started
  return *current;
}

// Decodes one UTF-8 sequence at `s[i]`. Returns the code point and its length,
// or length 0 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

std::string escape_code_point(char32_t cp) {
  if (cp <= 0xFF) return fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  if (cp <= 0xFFFF) return fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
}

// The system's text encoding as a converter from UTF-8, or none when the
// system speaks UTF-8 itself. Made for one text on one thread: the converter
// is opened at the first character beyond ASCII, so that the usual record
// costs nothing. Never kept in a thread_local: the Windows build's runtime
// runs such an object's destructor after the thread's storage for it is
// freed, writing into memory that another thread may already hold.
class SystemEncoder {
 public:
  SystemEncoder() = default;

  std::string encode(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
      // ASCII passes unchanged in every encoding the program meets: copy runs of it at once.
      std::size_t run = i;
      while (run < utf8.size() && static_cast<unsigned char>(utf8[run]) < 0x80) ++run;
      if (run > i) {
        out.append(utf8.substr(i, run - i));
        i = run;
        continue;
      }
      auto [cp, len] = decode_utf8(utf8, i);
      if (len == 0) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(utf8[i]));
        ++i;
        continue;
      }
      if (cp < 0x80 || !open_converter()) {
        out.append(utf8.substr(i, len));
      } else if (!convert(utf8.substr(i, len), out)) {
        out += escape_code_point(cp);
      }
      i += len;
    }
    return out;
  }

 private:
  // Whether there is a converter to use, opening it on the first call.
  bool open_converter() {
    if (!opened_) {
      opened_ = true;
      if (!system_uses_utf8()) {
        converter_.emplace(os::Conversion::kUtf8ToSystem);
        if (!converter_->available()) converter_.reset();
      }
    }
    return converter_.has_value();
  }

  bool convert(std::string_view one_char, std::string& out) {
    std::string converted;
    if (!converter_->convert(one_char, converted).ok) return false;
    out += converted;
    return true;
  }

  bool opened_ = false;
  std::optional<os::TextConverter> converter_;
};

// Appends `text` with every control character written as an escape, so that
// text from outside (names, engine lines, error texts) never breaks a line,
// moves the cursor or talks to the terminal: C0 controls, DEL and the C1
// controls U+0080 to U+009F. Other bytes, invalid UTF-8 included, pass.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f && c != 0xc2) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == 0xc2) {
      const bool c1 = i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      if (!c1) {
        out += static_cast<char>(c);
        continue;
      }
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
        break;
    }
  }
}

// Indent of detail lines: a detail line never starts like a record.
constexpr std::string_view kDetailIndent = "  ";

std::string format_record(Level level, std::string_view logger, std::string_view message,
                          std::string_view details) {
  std::string text;
  text.reserve(message.size() + details.size() + 32);
  text += level_name(level);
  text += ':';
  text += logger;
  text += ':';
  append_escaped(text, message);
  text += '\n';
  while (!details.empty()) {
    const std::size_t end = details.find('\n');
    std::string_view line = details.substr(0, end);
    details = end == std::string_view::npos ? std::string_view{} : details.substr(end + 1);
    text += kDetailIndent;
    append_escaped(text, line);
    text += '\n';
  }
  return to_system_encoding(text);
}

// The record that tells of lines a console writer dropped: for that stream
// itself, and written to the log's destination too when that is another
// one (the log file, or standard error for lines lost on standard output).
std::string lost_lines_report(os::StandardStream stream, std::size_t lost) {
  const std::string record = format_record(Level::kWarning, kLogName,
                                           fmt::format("{} Zeilen der Konsole verworfen", lost));
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  if (Level::kWarning >= d.threshold) {
    if (d.file.is_open()) {
      write_whole_lines(d.file, d.torn, record);
    } else if (stream == os::StandardStream::kOutput) {
      (void)writer(os::StandardStream::kError).push(record, ConsoleWriter::Kind::kLines);
    }
  }
  return record;
}

// What an error says, for people: its message without the library's own
// markers, never a type name.
std::string message_of(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "out of memory";
  std::string_view what = error.what();
  // nlohmann's messages start with "[json.exception.<kind>.<id>] ".
  constexpr std::string_view kJsonMarker = "[json.exception.";
  if (what.substr(0, kJsonMarker.size()) == kJsonMarker) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.empty()) return "unknown error";
  return std::string(what);
}

void describe_into(const std::exception& error, std::string& out) {
  if (!out.empty()) out += '\n';
  out += message_of(error);
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    describe_into(inner, out);
  } catch (...) {
    out += "\nunknown error";
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "LEVEL";
}

void log_to_stderr(Level threshold) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  d.file = os::FileDescriptor();
  d.torn = false;
  d.threshold = threshold;
}

void log_to_file(const std::filesystem::path& path, Level threshold) {
  // Opening a named pipe must not wait for a reader; only a regular file is
  // taken, and it is then written blocking.
  os::FileDescriptor file;
  try {
    file = os::open_for_appending(path, 0644);
  } catch (const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::no_such_device_or_address &&
        os::kind_at(path).value_or(os::FileKind::kRegular) != os::FileKind::kRegular) {
      throw std::runtime_error(
          fmt::format("cannot open log file {}: it is not a regular file", path.string()));
    }
    throw std::system_error(e.code(), fmt::format("cannot open log file {}", path.string()));
  }
  bool regular = false;
  try {
    regular = os::status_of(file, path).kind == os::FileKind::kRegular;
  } catch (const std::filesystem::filesystem_error&) {
  }
  if (!regular) {
    throw std::runtime_error(
        fmt::format("cannot open log file {}: it is not a regular file", path.string()));
  }
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  d.file = std::move(file);
  d.torn = false;
  d.threshold = threshold;
}

bool enabled(Level level) {
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  return level >= d.threshold;
}

void write(Level level, std::string_view logger, std::string_view message,
           std::string_view details) {
  if (!enabled(level)) return;
  std::string text = format_record(level, logger, message, details);
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  if (level < d.threshold) return;
  if (d.file.is_open()) {
    write_whole_lines(d.file, d.torn, text);
  } else {
    // Queued under the mutex, so that records keep their order on the way.
    (void)writer(os::StandardStream::kError).push(std::move(text), ConsoleWriter::Kind::kLines);
  }
}

std::string describe(const std::exception& error) {
  std::string out;
  describe_into(error, out);
  return out;
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

bool system_uses_utf8() {
  return os::system_uses_utf8();
}

std::string to_system_encoding(std::string_view utf8) {
  SystemEncoder encoder;
  return encoder.encode(utf8);
}

void print_line(std::string_view line) {
  std::string escaped;
  escaped.reserve(line.size() + 1);
  append_escaped(escaped, line);
  escaped += '\n';
  (void)writer(os::StandardStream::kOutput)
      .push(to_system_encoding(escaped), ConsoleWriter::Kind::kLines);
}

void print_raw(std::string_view text) {
  (void)writer(os::StandardStream::kOutput)
      .push(to_system_encoding(text), ConsoleWriter::Kind::kRaw);
}

void print_to_stderr(std::string_view text) {
  (void)writer(os::StandardStream::kError).push(std::string(text), ConsoleWriter::Kind::kLines);
}

bool flush_console(std::chrono::milliseconds limit) {
  // Standard output first: its writer may still hand a loss report to
  // standard error's. Both share the one limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  const bool output = writer(os::StandardStream::kOutput).flush(left());
  const bool error = writer(os::StandardStream::kError).flush(left());
  return output && error;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinMaskedSecret) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kSecretMask.size())) {
      text.replace(at, secret.size(), kSecretMask);
    }
  }
  return text;
}

}  // namespace logging
