#include "colors/color_palette.h"

namespace zeq {

const Rgb rule_color_rgb[5] = {{0, 0, 0}, {197, 15, 31}, {19, 161, 14}, {59, 120, 255}, {232, 147, 12}};

Rgb color_fill_rgb(uint32_t color, uint32_t level) {
  if (color < 1 || color > 4 || level < 1 || level > 5) return Rgb{255, 255, 255};
  const uint32_t opacity = 12 * level;
  auto blend = [opacity](uint8_t v) { return static_cast<uint8_t>((v * opacity + 255 * (100 - opacity) + 50) / 100); };
  const Rgb& base = rule_color_rgb[color];
  return Rgb{blend(base.red), blend(base.green), blend(base.blue)};
}

Rgb color_text_rgb(uint32_t color) { return color >= 1 && color <= 4 ? rule_color_rgb[color] : Rgb{0, 0, 0}; }

}  // namespace zeq
