#include "app/config/keys.h"

#include <cstddef>

namespace app {

std::span<const std::string_view> entry_key_names() {
  static const std::array<std::string_view, kEntryKeys.size()> names = [] {
    std::array<std::string_view, kEntryKeys.size()> list{};
    for (std::size_t i = 0; i < kEntryKeys.size(); ++i) list[i] = kEntryKeys[i].name;
    return list;
  }();
  return names;
}

}  // namespace app
