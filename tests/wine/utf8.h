#pragma once

// UTF-16 text of Windows' own functions as UTF-8, for the test programs of
// this directory (each built from its one source file).

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}
