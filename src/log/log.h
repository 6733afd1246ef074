#pragma once

// The process-wide log: one destination and one threshold shared by every logger
// name. A record is one line "LEVEL:logger:message", followed by detail lines
// (an error's description) when given. Each record, detail lines included, is
// written with a single write, in the order the records were made, so records
// of concurrent threads never interleave. Text is expected in UTF-8 and is
// written in the system's text encoding; what that encoding cannot hold is
// written as a backslash escape.
//
// The console (standard output, and standard error while the log goes there)
// never holds up its callers: each of the two streams is written by a thread
// of its own from a queue bounded in lines and bytes. A terminal paused with
// Ctrl-S, a pipe nobody reads or a Windows console held by a selection stops
// that thread alone; lines beyond the queue are dropped whole and counted,
// and once the queue has drained the record
// "WARNING:log:{n} Zeilen der Konsole verworfen" goes out on that stream and
// to the log's destination. A log file is written by the caller itself,
// never behind the console. Lines of one thread keep their order.
//
// All functions may be called from any thread.

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(Level level);

// Sends every record from now on to standard error, at the given threshold.
// This is the state at program start (threshold DEBUG).
void log_to_stderr(Level threshold);

// Opens `path` for appending (created when absent, never truncated) and sends
// every record from now on to it, at the given threshold. Only a regular file
// (or a link to one) is taken: a named pipe or device is refused without
// waiting on it. Throws std::runtime_error (std::system_error for an error of
// the system) naming the file when it cannot be used; the destination is then
// unchanged.
void log_to_file(const std::filesystem::path& path, Level threshold);

// True when a record of this level would be written.
[[nodiscard]] bool enabled(Level level);

// Writes one record. `details` may hold several lines; each becomes a line of
// its own after the record's line.
void write(Level level, std::string_view logger, std::string_view message,
           std::string_view details = {});

// Describes an exception for people: its message, then on further lines the
// message of every exception nested inside it (std::throw_with_nested). Never
// a type name; lack of memory reads "out of memory".
[[nodiscard]] std::string describe(const std::exception& error);
[[nodiscard]] std::string describe(const std::exception_ptr& error);

// A named logger, cheap to copy. `Logger("app").error("text", describe(e))`.
class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}
  void debug(std::string_view message, std::string_view details = {}) const {
    write(Level::kDebug, name_, message, details);
  }
  void info(std::string_view message, std::string_view details = {}) const {
    write(Level::kInfo, name_, message, details);
  }
  void warning(std::string_view message, std::string_view details = {}) const {
    write(Level::kWarning, name_, message, details);
  }
  void error(std::string_view message, std::string_view details = {}) const {
    write(Level::kError, name_, message, details);
  }

 private:
  std::string_view name_;
};

// True when the system's text encoding is UTF-8. The "C" locale's ASCII is
// taken as UTF-8, as current tools do.
[[nodiscard]] bool system_uses_utf8();

// Text in the system's default text encoding, from UTF-8. Bytes that are not
// valid UTF-8 become "\xNN"; characters that the encoding cannot hold become
// "\xNN", "\uNNNN" or "\UNNNNNNNN". Used for log records and console lines.
[[nodiscard]] std::string to_system_encoding(std::string_view utf8);

// Writes `line` and a line feed to standard output with one write, in the
// system's text encoding, control characters escaped as in log records.
// Console lines of concurrent threads never mix. Queued: returns at once.
void print_line(std::string_view line);

// Writes `text` to standard output as it is (after encoding), without a line
// end. For the program's own text only. Queued like print_line().
void print_raw(std::string_view text);

// Writes `text`, whole lines already in the system's text encoding, to
// standard error with one write, in order with the log's records there.
// Queued: returns at once. For the few texts that go to standard error
// whatever the log's destination (a fatal start-up error, an engine's own
// error output).
void print_to_stderr(std::string_view text);

// How long the program's end waits for queued console lines: short of the
// two seconds the Linux update script gives the program to end.
inline constexpr std::chrono::milliseconds kConsoleFlushLimit{1000};

// Waits until every console line queued so far (standard output and error)
// has been written, or `limit` has passed: a dead console never holds up the
// end of the program. True when all went out. Call before std::_Exit and
// before redirecting a standard stream.
bool flush_console(std::chrono::milliseconds limit = kConsoleFlushLimit);

// `text` with control characters written as escapes, as in log records.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Shortest secret that mask_secrets() replaces: a shorter value would mask
// pieces of ordinary words and, by the gaps, give itself away.
inline constexpr std::size_t kMinMaskedSecret = 8;
inline constexpr std::string_view kSecretMask = "***";

// `text` with every exact occurrence of each secret of at least
// kMinMaskedSecret bytes replaced by kSecretMask. For text from outside that
// may echo a secret (an engine's error output); the program's own messages
// never hold one in the first place.
[[nodiscard]] std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace logging
