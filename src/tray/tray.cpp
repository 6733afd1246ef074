#include "tray/tray.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "tray/tray_loop.h"

namespace tray {
namespace {

struct NamedColour {
  std::string_view name;
  Rgb rgb;
};

// The CSS basic colour keywords, their common aliases and orange.
constexpr std::array<NamedColour, 20> kColours = {{
    {"aqua", {0, 255, 255}},    {"black", {0, 0, 0}},        {"blue", {0, 0, 255}},
    {"cyan", {0, 255, 255}},    {"fuchsia", {255, 0, 255}},  {"gray", {128, 128, 128}},
    {"green", {0, 128, 0}},     {"grey", {128, 128, 128}},   {"lime", {0, 255, 0}},
    {"magenta", {255, 0, 255}}, {"maroon", {128, 0, 0}},     {"navy", {0, 0, 128}},
    {"olive", {128, 128, 0}},   {"orange", {255, 165, 0}},   {"purple", {128, 0, 128}},
    {"red", {255, 0, 0}},       {"silver", {192, 192, 192}}, {"teal", {0, 128, 128}},
    {"white", {255, 255, 255}}, {"yellow", {255, 255, 0}},
}};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace

Rgb named_colour(std::string_view name) {
  for (const NamedColour& colour : kColours) {
    if (same_ignoring_case(colour.name, name)) return colour.rgb;
  }
  throw std::invalid_argument(fmt::format("unknown colour name \"{}\"", name));
}

Image Image::create(std::string_view mode, int width, int height, std::string_view fill) {
  if (mode != "RGB") {
    throw std::invalid_argument(
        fmt::format("unsupported pixel format \"{}\" (only \"RGB\")", mode));
  }
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
    throw std::invalid_argument(
        fmt::format("picture size {} x {} is outside 1..{}", width, height, kMaxSide));
  }
  const Rgb colour = named_colour(fill);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = colour.red;
    rgb[3 * i + 1] = colour.green;
    rgb[3 * i + 2] = colour.blue;
  }
  return Image(width, height, std::move(rgb));
}

Rgb Image::pixel(int x, int y) const {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) {
    throw std::out_of_range(fmt::format("pixel ({}, {}) outside {} x {}", x, y, width_, height_));
  }
  const std::size_t at = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {rgb_[at], rgb_[at + 1], rgb_[at + 2]};
}

namespace detail {

std::string call_handler(Icon& icon, const MenuEntry& entry) {
  try {
    entry.handler(icon, entry);
    return "";
  } catch (const std::exception& e) {
    return fmt::format("the menu entry \"{}\" failed: {}", entry.text, e.what());
  } catch (...) {
    return fmt::format("the menu entry \"{}\" failed", entry.text);
  }
}

}  // namespace detail

Icon::Icon(std::string name, Image picture, std::string title, std::vector<MenuEntry> menu)
    : name_(std::move(name)),
      picture_(std::move(picture)),
      title_(std::move(title)),
      menu_(std::move(menu)) {
  if (name_.empty()) throw std::invalid_argument("a tray icon needs a name");
  for (const MenuEntry& entry : menu_) {
    if (!entry.handler) {
      throw std::invalid_argument(fmt::format("menu entry \"{}\" has no handler", entry.text));
    }
  }
  loop_ = detail::make_loop(*this);
}

Icon::~Icon() = default;

void Icon::run() {
  loop_->run();
}

void Icon::stop() {
  loop_->stop();
}

bool Icon::wait_until_ended(std::chrono::milliseconds limit) {
  return loop_->wait_until_ended(limit);
}

void Icon::on_lost(std::function<void(const std::string&)> report) {
  lost_report_ = std::move(report);
}

}  // namespace tray
