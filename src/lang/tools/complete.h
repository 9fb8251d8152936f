// Completion at a cursor and the expected-text line: what may be typed at a
// cursor of a ZEQ text, built from the grammar itself. The cursor's statement
// is parsed up to the cursor with a completion cursor set; every keyword that
// the parser tests against the word at the cursor is recorded with the kind
// of token or name expected there. Table and view names come from a
// SchemaProvider.
//
// Threads: any. The parser's completion hooks are per thread, so completions
// on several threads do not meet. Nothing is kept between calls; candidates
// point into constant text or into the caller's names buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

struct CompletionCandidate {
  uint32_t kind;  // CompletionKind
  const char* text;
  const char* reserved;     // always null
  const char* detail;       // null: none
  int32_t reserved_number;  // always -1
  bool glued;               // the text ends with '.' or '/'
};

// The host's record of one candidate (a fixed interface layout).
struct CompletionItem {
  char label[128];
  char insert_text[128];
  char detail[128];
  int32_t kind;
  int32_t reserved_number;
  int32_t glued;
  uint8_t reserved[16];
  uint32_t reserved_tail;
};
static_assert(sizeof(CompletionItem) == 416);
static_assert(offsetof(CompletionItem, insert_text) == 128);
static_assert(offsetof(CompletionItem, detail) == 256);
static_assert(offsetof(CompletionItem, kind) == 384);
static_assert(offsetof(CompletionItem, reserved_number) == 388);
static_assert(offsetof(CompletionItem, glued) == 392);
static_assert(offsetof(CompletionItem, reserved) == 396);
static_assert(offsetof(CompletionItem, reserved_tail) == 412);

constexpr uint32_t kMaxHostCompletions = 128;
constexpr size_t kCompletionNamesBytes = 16384;

// The length of a leading `preview` word with the blanks around it: blanks,
// then "preview" (lower case) at the end of the text or before a blank; 0 when
// the text does not start so. The leading blanks count only with the word.
uint32_t preview_prefix_length(const char* text, size_t length);

// The completion parse of the statement that holds the cursor.
void parse_to_cursor(const char* text, size_t length, uint32_t cursor, ExpectedSet* expected, bool* memory_failed);

// Whether the cursor lies inside a string, blob or comment.
bool cursor_inside_literal(const char* text, size_t length, uint32_t cursor);

size_t complete_at_cursor(const char* text, size_t length, uint32_t cursor, const SchemaProvider* provider,
                          CompletionCandidate* candidates, size_t capacity, char* names, size_t names_capacity,
                          uint32_t* replace_start, int32_t* replace_length, bool* memory_failed);

size_t add_schema_names(const SchemaProvider* provider, const char* prefix, size_t prefix_length,
                        CompletionCandidate* candidates, size_t capacity, char* names, size_t names_capacity,
                        size_t count);

void sort_by_prefix_match(CompletionCandidate* candidates, size_t count, const char* prefix, size_t prefix_length);

// The host form: the text rules (a negative length means NUL-terminated; a
// null text only with length 0 or -1), at most 128 candidates. Answers the
// number of items written or a negated ErrorCode (-10001).
int32_t collect_completions(const SchemaProvider* provider, const char* text, int32_t length, int32_t cursor,
                            CompletionItem* items, int32_t capacity, int32_t* replace_start, int32_t* replace_length);

// The status-line text at the cursor, cut to capacity - 1 bytes and a NUL;
// answers the bytes written.
size_t expected_text_at_cursor(const char* text, size_t length, uint32_t cursor, char* buffer, size_t capacity);
const char* describe_expected(const ExpectedSet& set);
bool expected_has_keyword(const ExpectedSet& set, const char* keyword);

// A host text argument: pointer and signed length. False for a null text with
// a length other than 0 and -1.
bool host_text(const char* text, int32_t length, const char** out_text, size_t* out_length);

}  // namespace zeq
