#include "os/instance_lock.h"

#include <charconv>

#include <fmt/format.h>

namespace os {
namespace {

std::string held_text(const std::filesystem::path& file, std::optional<long> holder) {
  if (holder) return fmt::format("{} is locked by process {}", file.string(), *holder);
  return fmt::format("{} is locked by another process", file.string());
}

}  // namespace

LockHeldError::LockHeldError(const std::filesystem::path& file, std::optional<long> holder)
    : std::runtime_error(held_text(file, holder)), file_(file), holder_(holder) {}

std::optional<long> parse_lock_holder(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end != std::string_view::npos) text = text.substr(0, end);
  if (text.empty() || text.size() > 19 || text.front() < '1' || text.front() > '9') return {};
  long pid = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || rest != text.data() + text.size()) return {};
  return pid;
}

}  // namespace os
