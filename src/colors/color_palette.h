// The colours of the rule words as RGB: the base colour of each RuleColor,
// the pale fill of a level (the base laid over white at 12 % a level) and
// the text colour. Constant data and pure functions.
#pragma once

#include <cstdint>

namespace zeq {

struct Rgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

// Indexed by the RuleColor code; entry 0 (none) is never written out.
extern const Rgb rule_color_rgb[5];

// White for a colour outside 1-4 or a level outside 1-5.
Rgb color_fill_rgb(uint32_t color, uint32_t level);
// Black for a colour outside 1-4.
Rgb color_text_rgb(uint32_t color);

}  // namespace zeq
