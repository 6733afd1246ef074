#include "log/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

namespace logging {
namespace {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Errors are
// dropped: a log or console that cannot be written must not end a backup.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The one destination of all records. A file descriptor of our own when the
// log goes to a file, else standard error.
struct Destination {
  std::mutex mutex;
  int fd = STDERR_FILENO;
  bool owns_fd = false;
  Level threshold = Level::kDebug;
};

Destination& destination() {
  static Destination* d = new Destination;  // never destroyed: used until _Exit
  return *d;
}

std::mutex& stdout_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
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
// system speaks UTF-8 itself.
class SystemEncoder {
 public:
  SystemEncoder() {
    if (system_uses_utf8()) return;
    cd_ = iconv_open(nl_langinfo(CODESET), "UTF-8");
    if (cd_ == reinterpret_cast<iconv_t>(-1)) cd_ = nullptr;
  }
  ~SystemEncoder() {
    if (cd_) iconv_close(cd_);
  }
  SystemEncoder(const SystemEncoder&) = delete;
  SystemEncoder& operator=(const SystemEncoder&) = delete;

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
      if (cp < 0x80 || !cd_) {
        out.append(utf8.substr(i, len));
      } else if (!convert(utf8.substr(i, len), out)) {
        out += escape_code_point(cp);
      }
      i += len;
    }
    return out;
  }

 private:
  bool convert(std::string_view one_char, std::string& out) {
    char buffer[16];
    char* in = const_cast<char*>(one_char.data());
    std::size_t in_left = one_char.size();
    char* o = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) return false;
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    return true;
  }

  iconv_t cd_ = nullptr;
};

std::string format_record(Level level, std::string_view logger, std::string_view message,
                          std::string_view details) {
  std::string text;
  text.reserve(message.size() + details.size() + 32);
  text += level_name(level);
  text += ':';
  text += logger;
  text += ':';
  text += message;
  text += '\n';
  if (!details.empty()) {
    text += details;
    if (details.back() != '\n') text += '\n';
  }
  return to_system_encoding(text);
}

std::string type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // throw_with_nested wraps the thrown type; show the type that was thrown.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  if (name.rfind(kWrapper, 0) == 0 && name.back() == '>') {
    name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  }
  return name;
}

void describe_into(const std::exception& error, std::string& out) {
  if (!out.empty()) out += '\n';
  out += type_name(error);
  out += ": ";
  out += error.what();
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
  if (d.owns_fd) ::close(d.fd);
  d.fd = STDERR_FILENO;
  d.owns_fd = false;
  d.threshold = threshold;
}

void log_to_file(const std::filesystem::path& path, Level threshold) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot open log file {}", path.string()));
  }
  Destination& d = destination();
  std::lock_guard lock(d.mutex);
  if (d.owns_fd) ::close(d.fd);
  d.fd = fd;
  d.owns_fd = true;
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
  write_all(d.fd, text);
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
    return "unknown error (not derived from std::exception)";
  }
}

bool system_uses_utf8() {
  const char* codeset = nl_langinfo(CODESET);
  std::string_view name = codeset ? codeset : "";
  return name.empty() || name == "UTF-8" || name == "utf8" || name == "ANSI_X3.4-1968";
}

std::string to_system_encoding(std::string_view utf8) {
  thread_local SystemEncoder encoder;
  return encoder.encode(utf8);
}

void print_line(std::string_view line) {
  std::string text = to_system_encoding(line);
  text += '\n';
  std::lock_guard lock(stdout_mutex());
  write_all(STDOUT_FILENO, text);
}

void print_raw(std::string_view text) {
  std::string encoded = to_system_encoding(text);
  std::lock_guard lock(stdout_mutex());
  write_all(STDOUT_FILENO, encoded);
}

}  // namespace logging
