// Renaming a name inside a ZEQ text (a watch condition, an index-mark key):
// the text is cut into the language's tokens and only whole word tokens that
// equal the old name change; a word that calls a function (followed by "(")
// or qualifies a name (followed by ".") stays, and so do quoted texts and
// comments.
//
// Threads: any; the result is an accounted block that the caller frees with
// mem_free.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

struct RenamedText {
  Status status;
  char* text = nullptr;  // NUL-ended; null when no word matched
  uint32_t length = 0;
};

// The old name is compared with ASCII letters folded. 40002 when the copy is
// refused; 10001 without a text or names.
RenamedText rename_column_in_text(const char* text, uint32_t length, const char* old_name, const char* new_name);

}  // namespace zeq
