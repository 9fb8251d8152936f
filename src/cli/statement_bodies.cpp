/*
 * Runs statement text through the engine's exported calls and settles the sign of the result and
 * the size of the buffer for its callers. Validate, explain, describe and the table query give 0
 * or a positive code, while the JSON query, the preview and the program run pass on counts and
 * negated codes. Describe and the JSON query repeat their call with a larger block while the
 * engine answers that the buffer is too small.
 */
#include "cli/statement_bodies.h"

#include <cstdio>
#include <cstdlib>

#include "cli/command_helpers.h"

namespace zeq {
namespace {

constexpr int64_t kBufferTooSmall = 10009;
constexpr int64_t kOutOfMemory = 40002;

}  // namespace

GrownText::~GrownText() { std::free(data); }

bool grow_text(GrownText* text, uint64_t capacity) {
  if (text->capacity >= capacity) return true;
  // A failed realloc leaves the old block alone, so data and capacity stay valid and the
  // destructor still frees it. After a success the first byte is cleared, while length is left for
  // the caller to set.
  void* grown = std::realloc(text->data, capacity);
  if (grown == nullptr) return false;
  text->data = static_cast<char*>(grown);
  text->capacity = capacity;
  text->data[0] = 0;
  return true;
}

int32_t validate_statement(ZeqDb* db, const char* text, int32_t length, char* buffer, uint32_t capacity) {
  const int32_t code = zeq_dsl_validate(db, text, length, buffer, static_cast<int32_t>(capacity));
  return code < 0 ? -code : 0;
}

int32_t explain_statement(ZeqDb* db, const char* text, int32_t length, char* buffer, uint32_t capacity) {
  const int32_t code = zeq_dsl_explain(db, text, length, buffer, static_cast<int32_t>(capacity));
  return code < 0 ? -code : 0;
}

int64_t describe_statement(ZeqDb* db, const char* text, int32_t length, GrownText* out) {
  constexpr uint64_t kFirst = 64u << 10;
  constexpr uint64_t kLast = 1u << 30;
  for (uint64_t capacity = kFirst;; capacity *= 2) {
    if (!grow_text(out, capacity)) {
      (void)zeq_set_last_error(db, static_cast<uint32_t>(kOutOfMemory), nullptr);
      // The block of an earlier round, if there is one, takes the message; with no block yet the
      // code alone tells of the failure.
      if (out->data != nullptr) std::snprintf(out->data, out->capacity, "out of memory");
      return kOutOfMemory;
    }
    // The block's own capacity is passed, which is above this round's when the caller reuses a
    // larger block.
    const int64_t described = zeq_dsl_describe_json(db, text, length, out->data, static_cast<int64_t>(out->capacity));
    if (described >= 0) {
      out->length = static_cast<uint64_t>(described);
      return 0;
    }
    if (described != -kBufferTooSmall || capacity >= kLast) {
      if (described == -kBufferTooSmall) std::snprintf(out->data, out->capacity, "the description exceeds 1 GiB");
      return -described;
    }
  }
}

int64_t query_table_to_stdout(ZeqDb* db, const char* text, uint32_t length) {
  const int32_t rows = zeq_dsl_query_ascii(db, text, static_cast<int32_t>(length), nullptr, 0);
  // Widened before the negation, as the negative of the smallest 32-bit value does not fit 32
  // bits.
  return rows < 0 ? -static_cast<int64_t>(rows) : 0;
}

int64_t run_query_json(ZeqDb* db, const char* text, uint32_t length, int64_t max_rows, int32_t max_text, GrownText* out,
                       int64_t* returned) {
  constexpr uint64_t kLast = 1u << 30;
  for (uint64_t target = 16u << 20;; target = target * 8 > kLast ? kLast : target * 8) {
    // The capacity handed over stays within the call's 32-bit count.
    const uint64_t room = target >= kLast ? kLast - 1 : target;
    if (!grow_text(out, room)) return -kOutOfMemory;
    const int64_t produced = zeq_dsl_query_json_counts(db, text, static_cast<int32_t>(length), max_rows, max_text,
                                                       out->data, static_cast<uint32_t>(out->capacity), returned,
                                                       nullptr);
    if (produced >= 0) {
      out->length = static_cast<uint64_t>(produced);
      return produced;
    }
    // The target is compared, not the room: the last round's room is one byte short of 1 GiB, and
    // a test on it would not end the loop.
    if (produced != -kBufferTooSmall || target >= kLast) return produced;
  }
}

int64_t run_preview(ZeqDb* db, const char* text, uint32_t length, char* block, uint32_t capacity) {
  return zeq_dsl_preview(db, text, static_cast<int32_t>(length), block, static_cast<int32_t>(capacity));
}

int64_t run_program(ZeqDb* db, const char* text, char* message, uint32_t capacity, int32_t* committed) {
  int32_t failing = -1;
  // The length -1 has the text read up to its NUL, so it must be terminated. The commit count is
  // fetched after the run, also when the run failed.
  const int32_t result = zeq_dsl_exec_all_err(db, text, -1, message, static_cast<int32_t>(capacity), &failing);
  *committed = 0;
  (void)zeq_dsl_last_program(db, committed, nullptr, nullptr);
  return result;
}

}  // namespace zeq
