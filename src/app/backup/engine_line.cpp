#include "app/backup/engine_line.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "app/config/json_limits.h"
#include "json/bounded_json.h"

namespace app {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string message_type_text(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  if (it == record.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return render_record(*it);
}

// Most keys of one object whose uniqueness a one-pass read checks; an object
// with more goes to the decoder.
constexpr std::size_t kMaxKeysChecked = 64;

constexpr std::string_view kMessageType = "message_type";

// Bytes that stand for themselves in a JSON string and in dump()'s rendering
// of it: ASCII but the control characters, '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Length of the well-formed UTF-8 sequence at text[at] (its first byte is
// 0x80 or above), 0 when there is none: the table of well-formed sequences in
// the Unicode standard (no overlong forms, no surrogates, nothing above
// U+10FFFF), which the decoder holds strings to.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto in = [](unsigned b, unsigned low, unsigned high) { return low <= b && b <= high; };
  const unsigned b0 = byte(0);
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 1 + 1 : 0;
  unsigned low = 0x80, high = 0xBF;
  std::size_t tail = 0;
  if (b0 == 0xE0) {
    low = 0xA0, tail = 2;
  } else if (in(b0, 0xE1, 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    tail = 2;
  } else if (b0 == 0xED) {
    high = 0x9F, tail = 2;
  } else if (b0 == 0xF0) {
    low = 0x90, tail = 3;
  } else if (in(b0, 0xF1, 0xF3)) {
    tail = 3;
  } else if (b0 == 0xF4) {
    high = 0x8F, tail = 3;
  } else {
    return 0;
  }
  if (!in(byte(1), low, high)) return 0;
  for (std::size_t i = 2; i <= tail; ++i) {
    if (!in(byte(i), 0x80, 0xBF)) return 0;
  }
  return 1 + tail;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A code point inside a JSON string as dump() writes it: the two-character
// escapes, other control characters as \u00xx, everything else as UTF-8.
void append_rendered(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    case 0x22:
      out += "\\\"";
      return;
    case 0x5C:
      out += "\\\\";
      return;
    default:
      break;
  }
  if (cp < 0x20) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xF];
    return;
  }
  append_utf8(out, cp);
}

}  // namespace

EngineLine decode_engine_line(std::string_view raw) {
  EngineLine line;
  const std::string_view text = trim(raw);
  if (text.empty()) return line;
  line.text = std::string(text);
  bool decoded = true;
  try {
    line.record = bounded_json::parse<nlohmann::ordered_json>(text, kMaxJsonDepth);
  } catch (const nlohmann::json::exception&) {
    decoded = false;  // a syntax error, or a number out of range (out_of_range.406)
  } catch (const bounded_json::TooDeepError&) {
    decoded = false;
  }
  if (!decoded) {
    line.kind = EngineLine::Kind::kNotJson;
    line.record = nullptr;
    return line;
  }
  line.kind = line.record.is_object() ? EngineLine::Kind::kRecord : EngineLine::Kind::kNotObject;
  return line;
}

std::string render_record(const nlohmann::ordered_json& record) {
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string progress_line(const EngineLine& line) {
  if (line.kind == EngineLine::Kind::kNotJson) return "Kein gültiges JSON: " + line.text;
  return fmt::format("Typ: {} Daten: {}", message_type_text(line.record),
                     render_record(line.record));
}

bool is_summary(const nlohmann::ordered_json& record) {
  auto it = record.find("message_type");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "summary";
}

// One pass over a trimmed line that starts with '{': checks it against JSON's
// grammar and the decoder's rules and writes what render_record() would make
// of it into `out`. Says false, leaving the line to the decoder, for anything
// it does not vouch for: text that is not JSON, nesting deeper than
// kMaxJsonDepth, a key twice in one object (the decoder keeps the first place
// and the last value), more than kMaxKeysChecked keys in one object, an
// integer beyond 64 bits, a float that does not convert exactly (out of range,
// subnormal), a NUL byte, which the decoder takes for the end of the text.
class EngineLineReader::OnePass {
 public:
  OnePass(std::string_view text, EngineLineReader& reader)
      : text_(text),
        out_(reader.rendered_),
        type_(reader.type_),
        keys_(reader.keys_),
        key_ends_(reader.key_ends_) {
    out_.clear();
    keys_.clear();
    key_ends_.clear();
    type_ = "-";
  }

  // The whole text is one object.
  bool read() {
    if (!object(1)) return false;
    skip_space();
    return at_ == text_.size();
  }

  // message_type is the string "summary".
  [[nodiscard]] bool summary() const { return type_is_string_ && type_ == "summary"; }

 private:
  [[nodiscard]] char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool value(std::size_t depth) {
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // At '{'.
  bool object(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    out_ += '{';
    const std::size_t first_key = key_ends_.size();
    const std::size_t keys_size = keys_.size();
    skip_space();
    if (peek() == '}') {
      ++at_;
      out_ += '}';
      return true;
    }
    for (;;) {
      if (peek() != '"' || !key(first_key)) return false;
      const bool is_type = depth == 1 && last_key() == kMessageType;
      skip_space();
      if (peek() != ':') return false;
      ++at_;
      out_ += ':';
      skip_space();
      if (is_type) {
        if (!message_type(depth)) return false;
      } else if (!value(depth)) {
        return false;
      }
      skip_space();
      const char c = peek();
      ++at_;
      if (c == '}') break;
      if (c != ',') return false;
      out_ += ',';
      skip_space();
    }
    out_ += '}';
    keys_.resize(keys_size);
    key_ends_.resize(first_key);
    return true;
  }

  // At '['.
  bool array(std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    ++at_;
    out_ += '[';
    skip_space();
    if (peek() == ']') {
      ++at_;
      out_ += ']';
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      const char c = peek();
      ++at_;
      if (c == ']') break;
      if (c != ',') return false;
      out_ += ',';
      skip_space();
    }
    out_ += ']';
    return true;
  }

  // A key of the object whose keys start at key_ends_[first_key]: decoded
  // into keys_ and refused when the object has it already.
  bool key(std::size_t first_key) {
    if (key_ends_.size() - first_key >= kMaxKeysChecked) return false;
    const std::size_t start = keys_.size();
    if (!string(&keys_)) return false;
    const std::string_view key = std::string_view(keys_).substr(start);
    for (std::size_t i = first_key; i < key_ends_.size(); ++i) {
      const std::size_t begin = i == 0 ? 0 : key_ends_[i - 1];
      if (std::string_view(keys_).substr(begin, key_ends_[i] - begin) == key) return false;
    }
    key_ends_.push_back(keys_.size());
    return true;
  }

  [[nodiscard]] std::string_view last_key() const {
    const std::size_t begin = key_ends_.size() < 2 ? 0 : key_ends_[key_ends_.size() - 2];
    return std::string_view(keys_).substr(begin);
  }

  // The value of the record's message_type: a string shown as it is, any
  // other value as its text.
  bool message_type(std::size_t depth) {
    if (peek() == '"') {
      type_.clear();
      type_is_string_ = true;
      return string(&type_);
    }
    const std::size_t start = out_.size();
    if (!value(depth)) return false;
    type_.assign(out_, start);
    return true;
  }

  // At '"'. Writes the string as dump() does and, when `decoded` is given,
  // appends its characters there.
  bool string(std::string* decoded) {
    ++at_;
    out_ += '"';
    for (;;) {
      std::size_t run = at_;
      while (run < text_.size() && kPlain[static_cast<unsigned char>(text_[run])]) ++run;
      const std::string_view plain = text_.substr(at_, run - at_);
      out_ += plain;
      if (decoded != nullptr) *decoded += plain;
      at_ = run;
      if (at_ == text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        out_ += '"';
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        std::uint32_t cp = 0;
        if (!escape(cp)) return false;
        append_rendered(out_, cp);
        if (decoded != nullptr) append_utf8(*decoded, cp);
        continue;
      }
      const std::size_t length = utf8_sequence(text_, at_);
      if (length == 0) return false;
      const std::string_view sequence = text_.substr(at_, length);
      out_ += sequence;
      if (decoded != nullptr) *decoded += sequence;
      at_ += length;
    }
  }

  // At '\\': the escaped code point; a surrogate only as a pair.
  bool escape(std::uint32_t& cp) {
    ++at_;
    const char c = peek();
    ++at_;
    switch (c) {
      case '"':
        cp = 0x22;
        return true;
      case '\\':
        cp = 0x5C;
        return true;
      case '/':
        cp = 0x2F;
        return true;
      case 'b':
        cp = 0x08;
        return true;
      case 'f':
        cp = 0x0C;
        return true;
      case 'n':
        cp = 0x0A;
        return true;
      case 'r':
        cp = 0x0D;
        return true;
      case 't':
        cp = 0x09;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    std::uint32_t low = 0;
    if (peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') return false;
    at_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (text_.size() - at_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out_ += word;
    return true;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // A number as the decoder keeps it: an integer within 64 bits as its
  // digits ("-0" is 0), anything else as a double in dump()'s shortest form.
  bool number() {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (peek() < '1' || peek() > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
      integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
      integer = false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integer) {
      if (negative) {
        std::int64_t n = 0;
        const auto [end, error] = std::from_chars(first, last, n);
        if (error != std::errc() || end != last) return false;
        if (n == 0) {
          out_ += '0';
          return true;
        }
      } else {
        std::uint64_t n = 0;
        const auto [end, error] = std::from_chars(first, last, n);
        if (error != std::errc() || end != last) return false;
      }
      out_.append(first, last);
      return true;
    }
    double x = 0;
    const auto [end, error] = std::from_chars(first, last, x);
    if (error != std::errc() || end != last || !std::isfinite(x) || (!std::isnormal(x) && x != 0)) {
      return false;
    }
    std::array<char, 64> buffer{};
    // The function dump() writes doubles with.
    const char* written =
        nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
    out_.append(buffer.data(), static_cast<std::size_t>(written - buffer.data()));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string& out_;
  std::string& type_;
  std::string& keys_;
  std::vector<std::size_t>& key_ends_;
  bool type_is_string_ = false;
};

EngineLine::Kind EngineLineReader::read(std::string_view line) {
  const std::string_view text = trim(line);
  one_pass_ = false;
  if (!text.empty() && text.front() == '{') {
    OnePass pass(text, *this);
    if (pass.read() && !pass.summary()) {
      one_pass_ = true;
      decoded_.kind = EngineLine::Kind::kRecord;
      decoded_.text.clear();
      decoded_.record = nullptr;
      console_.assign("Typ: ").append(type_).append(" Daten: ").append(rendered_);
      return decoded_.kind;
    }
  }
  decoded_ = decode_engine_line(text);
  rendered_.clear();
  console_.clear();
  switch (decoded_.kind) {
    case EngineLine::Kind::kRecord:
      rendered_ = render_record(decoded_.record);
      console_ = progress_line(decoded_);
      break;
    case EngineLine::Kind::kNotJson:
      console_ = progress_line(decoded_);
      break;
    case EngineLine::Kind::kEmpty:
    case EngineLine::Kind::kNotObject:
      break;
  }
  return decoded_.kind;
}

}  // namespace app
