// The look at an NDJSON file before its import: the keys of the first lines
// in the order they first appear (at most 64), the evidence of their values
// and, from it, one column spec per key with a guessed type. Every
// non-blank line of the file is counted; only the sample is parsed.
//
// Threads: the caller's; no lock is taken. Memory: accounted, all freed
// before the return.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "loader/frame/cell_store.h"
#include "zeq.h"

namespace zeq {

using NdjsonAnalyzeOptions = ZeqNdjsonAnalyzeOptions;
using NdjsonAnalysis = ZeqNdjsonAnalysis;
static_assert(sizeof(NdjsonAnalysis) == 15184);

inline constexpr uint32_t kNdjsonMaxKeys = 64;
inline constexpr int32_t kNdjsonDefaultSample = 100;

struct KeyGuess {
  char name[65] = {};
  uint8_t seen = 0;
  uint8_t may_be_bool = 1;
  uint8_t may_be_number = 1;
  uint8_t may_be_date = 1;
  uint8_t may_be_datetime = 1;
  uint8_t fraction_digits = 0;
  uint64_t longest_text = 0;
  uint8_t text_seen = 0;
  uint8_t nested_seen = 0;
};

void update_key_guess(KeyGuess& guess, const SourceValue& value);
// The column spec type code of the evidence.
uint32_t key_guess_type(const KeyGuess& guess);

// Fills the analysis (zeroed first; required). The handle may be null; when
// it is given, a failure's code and message are stored in it and a success
// clears its message.
Status ndjson_analyze(DatabaseHandle* handle, const char* path, const NdjsonAnalyzeOptions* options,
                      NdjsonAnalysis* analysis);

}  // namespace zeq
