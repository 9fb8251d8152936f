// Helpers of the language-tool tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lang/tools/complete.h"
#include "lang/tools/token_listing.h"

namespace zeq::test {

// Turns the completion and token-listing calls, which fill buffers of the caller, into values a
// test can compare. Each helper sizes the buffers, makes the call and copies the results into
// vectors. Completion takes its cursor from a mark in the text.
struct Completed {
  std::vector<std::string> texts;
  std::vector<const char*> details;
  std::vector<uint32_t> kinds;
  std::vector<bool> glued;
  uint32_t replace_start = 0;
  int32_t replace_length = 0;
};

// Completion with the cursor at `|` in the text (or at its end).
inline Completed complete(std::string_view marked, const SchemaProvider* provider = nullptr, size_t capacity = 128,
                          size_t names_capacity = kCompletionNamesBytes) {
  std::string text(marked);
  // The first mark is the cursor and is removed: "from t wh|" becomes "from t wh" with the cursor
  // at 9.
  size_t cursor = text.find('|');
  if (cursor == std::string::npos) {
    cursor = text.size();
  } else {
    text.erase(cursor, 1);
  }
  // One extra element keeps the pointers valid for a capacity of 0.
  std::vector<CompletionCandidate> c(capacity + 1);
  std::vector<char> names(names_capacity + 1);
  Completed out;
  bool failed = false;
  size_t n = complete_at_cursor(text.data(), text.size(), static_cast<uint32_t>(cursor), provider, c.data(), capacity,
                                names.data(), names_capacity, &out.replace_start, &out.replace_length, &failed);
  for (size_t i = 0; i < n; ++i) {
    // The text is copied because both buffers end with this function.
    out.texts.push_back(c[i].text);
    out.details.push_back(c[i].detail);
    out.kinds.push_back(c[i].kind);
    out.glued.push_back(c[i].glued);
  }
  return out;
}

struct Listed {
  std::string text;
  uint32_t role;
  bool starts;
};

// The first call counts the tokens and the second fills a buffer of that size.
inline std::vector<Listed> listing(std::string_view text, bool newlines = false) {
  bool failed = false;
  size_t n = list_tokens(text.data(), text.size(), nullptr, 0, newlines, &failed);
  std::vector<ListedToken> t(n + 1);
  size_t m = list_tokens(text.data(), text.size(), t.data(), n, newlines, &failed);
  std::vector<Listed> out;
  for (size_t i = 0; i < m && i < n; ++i) {
    out.push_back({std::string(text.substr(t[i].start, t[i].end - t[i].start)), t[i].role, t[i].starts_statement});
  }
  return out;
}

}  // namespace zeq::test
