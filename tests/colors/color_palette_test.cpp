// The style colours through col_style_fill_rgb and col_style_text_rgb.
#include <gtest/gtest.h>

#include <array>

#include "zeq.h"

namespace {

using Rgb = std::array<int, 3>;

Rgb fill(uint32_t color, uint32_t level) {
  uint8_t r = 1, g = 2, b = 3;
  col_style_fill_rgb(color, level, &r, &g, &b);
  return {r, g, b};
}

Rgb text(uint32_t color) {
  uint8_t r = 1, g = 2, b = 3;
  col_style_text_rgb(color, &r, &g, &b);
  return {r, g, b};
}

TEST(ColorPalette, EveryFillOfEveryLevel) {
  const Rgb fills[4][5] = {
      {{248, 226, 228}, {241, 197, 201}, {234, 169, 174}, {227, 140, 147}, {220, 111, 121}},
      {{227, 244, 226}, {198, 232, 197}, {170, 221, 168}, {142, 210, 139}, {113, 199, 110}},
      {{231, 239, 255}, {208, 223, 255}, {184, 206, 255}, {161, 190, 255}, {137, 174, 255}},
      {{252, 242, 226}, {249, 229, 197}, {247, 216, 168}, {244, 203, 138}, {241, 190, 109}},
  };
  for (uint32_t color = 1; color <= 4; ++color) {
    for (uint32_t level = 1; level <= 5; ++level) {
      EXPECT_EQ(fill(color, level), fills[color - 1][level - 1]) << color << "." << level;
    }
  }
}

TEST(ColorPalette, OutsideTheTableIsWhiteOrBlack) {
  const Rgb white = {255, 255, 255};
  EXPECT_EQ(fill(0, 1), white);
  EXPECT_EQ(fill(5, 1), white);
  EXPECT_EQ(fill(1, 0), white);
  EXPECT_EQ(fill(1, 6), white);
  EXPECT_EQ(fill(0xFFFFFFFFu, 0xFFFFFFFFu), white);
  EXPECT_EQ(text(1), (Rgb{197, 15, 31}));
  EXPECT_EQ(text(2), (Rgb{19, 161, 14}));
  EXPECT_EQ(text(3), (Rgb{59, 120, 255}));
  EXPECT_EQ(text(4), (Rgb{232, 147, 12}));
  EXPECT_EQ(text(0), (Rgb{0, 0, 0}));
  EXPECT_EQ(text(5), (Rgb{0, 0, 0}));
}

TEST(ColorPalette, ANullOutputLeavesAllThreeAlone) {
  uint8_t r = 1, g = 2, b = 3;
  col_style_fill_rgb(1, 1, &r, nullptr, &b);
  col_style_fill_rgb(1, 1, nullptr, &g, &b);
  col_style_fill_rgb(1, 1, &r, &g, nullptr);
  col_style_text_rgb(1, &r, &g, nullptr);
  col_style_text_rgb(1, nullptr, &g, &b);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(b, 3);
}

}  // namespace
