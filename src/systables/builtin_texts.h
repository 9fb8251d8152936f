// The built-in captions of the rights-registry tables and the built-in
// colour-rule sheets of those tables and _history: what the caption and
// colour readers answer when the database holds no row of its own.
//
// Names compare case-insensitively for ASCII letters only, at equal length.
// Threads: any; constant data.
#pragma once

#include <cstdint>

namespace zeq {

struct BuiltinCaption {
  const char* table;
  const char* column;  // null: the table's own caption
  const char* caption;
};

inline constexpr uint32_t kBuiltinCaptionCount = 40;
inline constexpr uint32_t kBuiltinSheetCount = 6;

extern const BuiltinCaption kBuiltinCaptions[kBuiltinCaptionCount];

// The caption of (table, column); column null or empty for the table's own.
// Null when there is none.
const char* builtin_caption(const char* table, const char* column);

struct BuiltinSheet {
  const char* text = nullptr;  // null: none
  uint32_t length = 0;
};
BuiltinSheet builtin_color_sheet(const char* table);

}  // namespace zeq
