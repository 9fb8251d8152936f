// The error-code catalogue: for each of the 172 codes its name, message and
// properties. Constant data behind pure lookups: no allocation, no shared
// state, callable from any thread.
//
// error_name, error_message and error_props are meant for catalogue codes;
// a caller that may hold another number asks is_known_error_code first. They
// still answer any number safely ("unknown", "unknown error", an all-zero
// record) rather than read out of bounds.
//
// Ordinals number the codes densely from 0 to 171 and index code sets kept as
// three 64-bit words (bit n % 64 of word n / 64 stands for ordinal n).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/error_code.h"

namespace zeq {

// Properties of one code, filled by value. Texts are static, never freed, and
// empty (null data, length 0) where the code has none.
struct ErrorProps {
  uint8_t group = 0;         // leading digit 1-9; 0 for code 0
  uint16_t http_status = 0;  // general codes only
  std::string_view message;  // empty for code 0
  uint8_t retry = 0;         // 0 not as is, 1 the call, 2 the transaction, 3 reopen then repeat
  uint32_t parent = 0;       // the general code a specific code refines
  std::string_view canonical_name;
  int32_t rpc_code = 0;  // JSON-RPC error number
  std::string_view oauth_error;
};

constexpr uint32_t kErrorCatalogueSize = 172;
constexpr uint64_t kNoErrorOrdinal = ~uint64_t{0};

bool is_known_error_code(uint32_t code);
inline bool is_known_error_code(ErrorCode code) { return is_known_error_code(static_cast<uint32_t>(code)); }

const char* error_name(ErrorCode code);     // "none" for 0
const char* error_message(ErrorCode code);  // "no error" for 0
ErrorProps error_props(ErrorCode code);
void error_props(ErrorCode code, ErrorProps* props);
// The name of a catalogue code, "unknown" for any other number.
inline const char* error_name_or_unknown(ErrorCode code) {
  return is_known_error_code(code) ? error_name(code) : "unknown";
}

// 0 to 171; kNoErrorOrdinal for a number outside the catalogue.
uint64_t error_ordinal(uint32_t code);
inline uint64_t error_ordinal(ErrorCode code) { return error_ordinal(static_cast<uint32_t>(code)); }

// The code of an ordinal; none for an ordinal past the catalogue.
ErrorCode error_code_at_ordinal(uint64_t ordinal);

struct ErrorCodeSet {
  uint64_t words[3] = {};
};
static_assert(sizeof(ErrorCodeSet) == 24);

// Adding a number outside the catalogue changes nothing; such a number is never a member.
void error_code_set_add(ErrorCodeSet* set, uint32_t code);
bool error_code_set_contains(const ErrorCodeSet& set, uint32_t code);
inline void error_code_set_add(ErrorCodeSet* set, ErrorCode code) {
  error_code_set_add(set, static_cast<uint32_t>(code));
}
inline bool error_code_set_contains(const ErrorCodeSet& set, ErrorCode code) {
  return error_code_set_contains(set, static_cast<uint32_t>(code));
}
ErrorCodeSet error_code_set_of(std::initializer_list<ErrorCode> codes);

}  // namespace zeq
