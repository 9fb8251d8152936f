// Completion, the expected text and the token listing at a cursor taken from
// the input's first two bytes: no crash, no leak; the listing counts alike at
// capacity 0 and at full capacity; the replace span lies in the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lang/tools/complete.h"
#include "lang/tools/token_listing.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 14) return 0;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;
  const uint32_t cursor = static_cast<uint32_t>((data[0] | data[1] << 8) % (length + 1));

  zeq::CompletionCandidate candidates[128];
  uint32_t start = 0;
  int32_t span = 0;
  bool failed = false;
  size_t n = zeq::complete_at_cursor(text, length, cursor, nullptr, candidates, 128, nullptr, 0, &start, &span,
                                     &failed);
  check(n <= 128);
  check(start <= length && span >= 0 && start + static_cast<uint32_t>(span) <= length);
  for (size_t i = 0; i < n; ++i) check(candidates[i].text && candidates[i].text[0] != '\0');

  char line[128];
  size_t written = zeq::expected_text_at_cursor(text, length, cursor, line, sizeof(line));
  check(written < sizeof(line) && std::strlen(line) == written);

  size_t count = zeq::list_tokens(text, length, nullptr, 0, false, &failed);
  check(!failed);
  std::vector<zeq::ListedToken> tokens(count + 1);
  size_t again = zeq::list_tokens(text, length, tokens.data(), count, false, &failed);
  check(!failed && again == count);
  for (size_t i = 0; i < count; ++i) {
    check(tokens[i].start <= tokens[i].end && tokens[i].end <= length);
    check(tokens[i].role <= 4);
  }
  return 0;
}
