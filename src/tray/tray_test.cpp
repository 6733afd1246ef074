#include "tray/tray.h"

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tray {
namespace {

std::vector<MenuEntry> menu_of(std::initializer_list<const char*> texts) {
  std::vector<MenuEntry> menu;
  for (const char* text : texts) menu.push_back({text, [](Icon&, const MenuEntry&) {}});
  return menu;
}

TEST(NamedColour, KnowsCssKeywordsInAnyCaseAndRejectsOthers) {
  struct Case {
    const char* name;
    Rgb rgb;
  };
  const Case cases[] = {
      {"green", {0, 128, 0}},    {"GREEN", {0, 128, 0}},     {"Lime", {0, 255, 0}},
      {"red", {255, 0, 0}},      {"white", {255, 255, 255}}, {"black", {0, 0, 0}},
      {"grey", {128, 128, 128}}, {"orange", {255, 165, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named_colour(c.name), c.rgb);
  }
  for (const char* unknown : {"grün", "", "greenish", "#008000"}) {
    SCOPED_TRACE(unknown);
    try {
      (void)named_colour(unknown);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "unknown colour name \"" + std::string(unknown) + "\"");
    }
  }
}

TEST(Image, IsFilledWithTheNamedColour) {
  Image image = Image::create("RGB", 64, 48, "green");
  EXPECT_EQ(image.width(), 64);
  EXPECT_EQ(image.height(), 48);
  ASSERT_EQ(image.rgb().size(), 64u * 48u * 3u);
  for (std::size_t i = 0; i < image.rgb().size(); i += 3) {
    ASSERT_EQ((Rgb{image.rgb()[i], image.rgb()[i + 1], image.rgb()[i + 2]}), (Rgb{0, 128, 0}))
        << "byte " << i;
  }
  EXPECT_EQ(image.pixel(63, 47), (Rgb{0, 128, 0}));
  EXPECT_THROW((void)image.pixel(64, 0), std::out_of_range);
}

TEST(Image, RejectsOtherFormatsSizesAndColours) {
  struct Case {
    const char* mode;
    int width, height;
    const char* fill;
    const char* message;
  };
  const Case cases[] = {
      {"RGBA", 64, 64, "green", "unsupported pixel format \"RGBA\" (only \"RGB\")"},
      {"rgb", 64, 64, "green", "unsupported pixel format \"rgb\" (only \"RGB\")"},
      {"RGB", 0, 64, "green", "picture size 0 x 64 is outside 1..1024"},
      {"RGB", 64, -1, "green", "picture size 64 x -1 is outside 1..1024"},
      {"RGB", 1025, 1, "green", "picture size 1025 x 1 is outside 1..1024"},
      {"RGB", 64, 64, "gruen", "unknown colour name \"gruen\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)Image::create(c.mode, c.width, c.height, c.fill);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Icon, KeepsItsPartsAndRejectsMissingOnes) {
  Icon icon("Name", Image::create("RGB", 2, 2, "red"), "Title", menu_of({"A", "B"}));
  EXPECT_EQ(icon.name(), "Name");
  EXPECT_EQ(icon.title(), "Title");
  EXPECT_EQ(icon.picture().pixel(1, 1), (Rgb{255, 0, 0}));
  ASSERT_EQ(icon.menu().size(), 2u);
  EXPECT_EQ(icon.menu()[1].text, "B");

  EXPECT_THROW(Icon("", Image::create("RGB", 2, 2, "red"), "Title", {}), std::invalid_argument);
  EXPECT_THROW(Icon("Name", Image::create("RGB", 2, 2, "red"), "Title", {{"A", nullptr}}),
               std::invalid_argument);
}

TEST(Icon, StoppedBeforeItRunsReturnsAtOnceAndRunsOnlyOnce) {
  Icon icon("Name", Image::create("RGB", 2, 2, "red"), "Title", menu_of({"A"}));
  EXPECT_TRUE(icon.wait_until_ended(std::chrono::seconds(0)));
  icon.stop();
  icon.run();
  EXPECT_THROW(icon.run(), std::logic_error);
}

}  // namespace
}  // namespace tray
