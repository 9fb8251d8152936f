// The language tools for hosts: completion, the expected-text line, the first
// syntax error, the token listing and its kind names, formatting with its
// layout JSON and style hints, and error names, without a database. No
// handle, no stored error: the answer is the only report. Any thread; the
// parser's completion hooks are per thread.
#include <cstddef>
#include <cstring>
#include <new>

#include "core/error_catalogue.h"
#include "lang/parse/token.h"
#include "lang/tools/complete.h"
#include "lang/tools/diagnose.h"
#include "lang/tools/format.h"
#include "lang/tools/token_listing.h"
#include "zeq.h"

namespace zeq {
namespace {

// Answers questions about a piece of query text from the text alone, with completion also calling
// back into a schema provider if the host gives one. An export for a text wraps one helper in a
// try block, so that a failed allocation becomes a negative code instead of an exception in the
// host. Most helpers first check the host's pointer, length and buffer, then call the language
// tool and turn its result into a count, a length or a negated ErrorCode. No state is kept between
// calls here. The assertions below tie the public structs to the internal ones, which the casts
// further down depend on.
static_assert(sizeof(ZeqSchemaProvider) == sizeof(SchemaProvider));
// A changed or moved field in either struct stops the build here, before a host compiled against
// the public header could disagree with the library about where a callback sits.
static_assert(offsetof(ZeqSchemaProvider, table_count) == offsetof(SchemaProvider, table_count));
static_assert(offsetof(ZeqSchemaProvider, table_name_at) == offsetof(SchemaProvider, table_name_at));
static_assert(offsetof(ZeqSchemaProvider, view_body_by_name) == offsetof(SchemaProvider, view_body_by_name));
static_assert(offsetof(ZeqSchemaProvider, host) == offsetof(SchemaProvider, host));
static_assert(offsetof(ZeqSchemaProvider, view_count) == offsetof(SchemaProvider, view_count));
static_assert(offsetof(ZeqSchemaProvider, view_name_at) == offsetof(SchemaProvider, view_name_at));
static_assert(sizeof(ZeqLinkRef) == sizeof(LinkRef));
static_assert(offsetof(ZeqLinkRef, link_column) == offsetof(LinkRef, link_column));
static_assert(offsetof(ZeqLinkRef, junction_table) == offsetof(LinkRef, junction_table));

// zeq_dsl_completions casts the host's array to CompletionItem, so both types need the same size:
// item 1 must start at byte 416 in each. The fixed numbers also hold the layout for hosts that
// declare the struct themselves. Three 128-byte stretches end at 384, and the smaller fields fill
// the rest up to 416.
static_assert(sizeof(ZeqCompletionItem) == 416);
static_assert(sizeof(ZeqCompletionItem) == sizeof(CompletionItem));
static_assert(offsetof(ZeqCompletionItem, insert_text) == 128);
static_assert(offsetof(ZeqCompletionItem, detail) == 256);
static_assert(offsetof(ZeqCompletionItem, kind) == 384);
static_assert(offsetof(ZeqCompletionItem, reserved_number) == 388);
static_assert(offsetof(ZeqCompletionItem, glued) == 392);
static_assert(offsetof(ZeqCompletionItem, reserved) == 396);
static_assert(offsetof(ZeqCompletionItem, reserved_tail) == 412);

// No internal type is matched here, because dsl_check fills this struct field by field. The
// numbers protect the host's view only: the message has the bytes from 24 up to 280, and the
// reserved bytes run on to 296.
static_assert(sizeof(ZeqDiagnosticItem) == 296);
static_assert(offsetof(ZeqDiagnosticItem, diagnostic_class) == 4);
static_assert(offsetof(ZeqDiagnosticItem, start) == 8);
static_assert(offsetof(ZeqDiagnosticItem, end) == 12);
static_assert(offsetof(ZeqDiagnosticItem, line) == 16);
static_assert(offsetof(ZeqDiagnosticItem, column) == 20);
static_assert(offsetof(ZeqDiagnosticItem, message) == 24);
static_assert(offsetof(ZeqDiagnosticItem, reserved) == 280);

// dsl_tokens writes through a cast of the host's array, so the size and the offsets must equal
// those of TokenItem as well as the published numbers.
static_assert(sizeof(ZeqTokenItem) == 32);
static_assert(sizeof(ZeqTokenItem) == sizeof(TokenItem));
static_assert(offsetof(ZeqTokenItem, kind) == offsetof(TokenItem, kind));
static_assert(offsetof(ZeqTokenItem, role) == offsetof(TokenItem, role));
static_assert(offsetof(ZeqTokenItem, end) == offsetof(TokenItem, end));
static_assert(offsetof(ZeqTokenItem, role) == 4);
static_assert(offsetof(ZeqTokenItem, start) == 8);
static_assert(offsetof(ZeqTokenItem, end) == 12);
static_assert(offsetof(ZeqTokenItem, reserved) == 16);

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);
constexpr int32_t kNoMemory = -static_cast<int32_t>(ErrorCode::out_of_memory);

// A null buffer is fine as long as its capacity is 0, so a host can call without any output space.
// Null with capacity 10 is refused, and so is a negative capacity with any pointer.
bool bad_buffer(const void* buffer, int32_t capacity) { return capacity < 0 || (!buffer && capacity > 0); }

// Completion reads only the name slots; the others stay null here, so that
// no callback is ever called through a pointer of another type.
SchemaProvider completion_provider(const ZeqSchemaProvider* p) {
  // The provider is read without a null test; zeq_dsl_completions calls this only when the host
  // passed one.
  SchemaProvider out{};
  out.user = p->user;
  out.table_count = p->table_count;
  out.table_name_at = p->table_name_at;
  out.host = p->host;
  out.view_count = p->view_count;
  out.view_name_at = p->view_name_at;
  return out;
}

void line_and_column(const char* text, uint32_t offset, uint32_t* line, uint32_t* column) {
  uint32_t l = 1;
  uint32_t line_start = 0;
  for (uint32_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++l;
      line_start = i + 1;
    }
  }
  *line = l;
  *column = offset - line_start + 1;
}

// `pass_preview`: a leading `preview` is passed over, as a statement typed
// for a run may begin with it.
int32_t dsl_check(const char* text, int32_t length, ZeqDiagnosticItem* items, int32_t capacity, bool pass_preview) {
  const char* t = nullptr;
  size_t n = 0;
  if (!host_text(text, length, &t, &n) || bad_buffer(items, capacity)) return kInvalid;
  // With no room for an item the text is not examined at all, so a 0 from such a call says nothing
  // about its syntax.
  if (capacity == 0) return 0;
  uint32_t prefix = pass_preview ? preview_prefix_length(t, n) : 0;
  Diagnostic d{};
  bool error = false;
  // Nothing follows the prefix, so there is no statement to parse. The diagnostic is built by hand
  // as incomplete input, with the class and message looked up from the code.
  if (prefix > 0 && prefix == n) {
    error = true;
    d.code = ErrorCode::incomplete_input;
    d.diagnostic_class = diagnostic_class(static_cast<int64_t>(d.code));
    d.message = error_message(d.code);
  } else {
    // The parser sees only what follows the prefix, so the positions it reports are relative to
    // that point and must be shifted back before the host gets them.
    error = diagnose_text(t + prefix, n - prefix, &d, true);
  }
  if (!error) return 0;
  ZeqDiagnosticItem& it = items[0];
  // Clearing the whole item first gives the reserved bytes and the unused end of the message a
  // known value, whatever the host's memory held. It has to precede the field writes.
  std::memset(&it, 0, sizeof(it));
  it.code = static_cast<int32_t>(d.code);
  it.diagnostic_class = static_cast<int32_t>(d.diagnostic_class);
  // With a prefix of 8 bytes, an error the parser places at 5 is at 13 in the host's text.
  it.start = d.start + prefix;
  it.end = d.end + prefix;
  // Line and column cannot be shifted by a plain addition, since the prefix may contain a newline,
  // so they are counted again from the start of the full text. Without a prefix the parser's own
  // values already fit.
  if (prefix > 0) {
    line_and_column(t, it.start, &it.line, &it.column);
  } else {
    it.line = d.line;
    it.column = d.column;
  }
  size_t m = d.message ? std::strlen(d.message) : 0;
  // A longer message is cut so that the closing zero still fits in the field; a missing one
  // becomes an empty string.
  if (m > sizeof(it.message) - 1) m = sizeof(it.message) - 1;
  if (m) std::memcpy(it.message, d.message, m);
  it.message[m] = '\0';
  return 1;
}

int32_t dsl_tokens(const char* text, int32_t length, ZeqTokenItem* items, int32_t capacity) {
  CollectResult r = collect_tokens(text, length, reinterpret_cast<TokenItem*>(items), capacity);
  if (r.code != ErrorCode::none) return -static_cast<int32_t>(r.code);
  // A count beyond the int32_t range is held at the maximum, because a plain cast could turn it
  // negative and make it look like an error code.
  return r.count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(r.count);
}

int32_t format_answer(const FormatResult& r) {
  if (r.code != ErrorCode::none) return -static_cast<int32_t>(r.code);
  // Unlike the token count, an oversized length is an error and is not clamped: a host would take
  // a clamped length as the exact size of the text.
  return r.length > 0x7FFFFFFFu ? -static_cast<int32_t>(ErrorCode::too_large) : static_cast<int32_t>(r.length);
}

int32_t dsl_format(const char* text, int32_t length, int32_t width, int32_t keep_breaks, char* buffer,
                   int32_t capacity) {
  const char* t = nullptr;
  size_t n = 0;
  // A negative width must be refused before the cast to unsigned below, where -1 would become
  // 4294967295.
  if (!host_text(text, length, &t, &n) || width < 0 || bad_buffer(buffer, capacity)) return kInvalid;
  FormatOptions options;
  options.width = static_cast<uint32_t>(width);
  // Only the lowest bit counts: 1 and 3 keep the breaks, 0 and 2 do not.
  options.keep_breaks = (keep_breaks & 1) != 0;
  return format_answer(format_text(t, n, options, buffer, buffer ? static_cast<size_t>(capacity) : 0));
}

// The layout JSON and the style hints: a text in, a text out, answered as
// the formatter answers.
int32_t dsl_text_tool(FormatResult (*tool)(const char*, size_t, char*, size_t), const char* text, int32_t length,
                      char* buffer, int32_t capacity) {
  const char* t = nullptr;
  size_t n = 0;
  if (!host_text(text, length, &t, &n) || bad_buffer(buffer, capacity)) return kInvalid;
  return format_answer(tool(t, n, buffer, buffer ? static_cast<size_t>(capacity) : 0));
}

int32_t dsl_expected(const char* text, int32_t length, int32_t cursor, char* buffer, int32_t capacity) {
  const char* t = nullptr;
  size_t n = 0;
  if (!host_text(text, length, &t, &n) || bad_buffer(buffer, capacity)) return kInvalid;
  // This test protects the next line, which writes the first byte and so needs at least one byte
  // of room.
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  // Keeps the length below the int32_t maximum, and with it the cursor, which is clamped to the
  // text instead of being refused. For a text of 10 bytes, a cursor of 25 becomes 10 and one of -3
  // becomes 0.
  if (n >= 0x7FFFFFFFu) n = 0x7FFFFFFEu;
  uint32_t c = cursor < 0 ? 0 : static_cast<uint32_t>(cursor);
  if (c > n) c = static_cast<uint32_t>(n);
  return static_cast<int32_t>(expected_text_at_cursor(t, n, c, buffer, static_cast<size_t>(capacity)));
}

}  // namespace
}  // namespace zeq

extern "C" {

ZEQ_API int32_t zeq_dsl_completions(const ZeqSchemaProvider* provider, const char* text, int32_t length, int32_t cursor,
                                    int32_t, void*, ZeqCompletionItem* items, int32_t capacity, int32_t* replace_start,
                                    int32_t* replace_length) {
  try {
    zeq::SchemaProvider p{};
    // Without a provider the collector receives null, not a provider with empty slots. The
    // converted copy lives on this stack frame, so it is valid only until the call returns.
    if (provider) p = zeq::completion_provider(provider);
    return zeq::collect_completions(provider ? &p : nullptr, text, length, cursor,
                                    reinterpret_cast<zeq::CompletionItem*>(items), capacity, replace_start,
                                    replace_length);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_expected(void*, const char* text, int32_t length, int32_t cursor, int32_t, char* buffer,
                                 int32_t capacity) {
  try {
    return zeq::dsl_expected(text, length, cursor, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_check(void*, const char* text, int32_t length, int32_t, ZeqDiagnosticItem* items,
                              int32_t capacity) {
  try {
    // Passes over a leading preview, where zeq_dsl_check_program hands the same helper false and
    // has the text judged from its first byte.
    return zeq::dsl_check(text, length, items, capacity, true);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_tokens(void*, const char* text, int32_t length, int32_t, ZeqTokenItem* items,
                               int32_t capacity) {
  try {
    return zeq::dsl_tokens(text, length, items, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_format(void*, const char* text, int32_t length, int32_t width, int32_t keep_breaks,
                               char* buffer, int32_t capacity) {
  try {
    return zeq::dsl_format(text, length, width, keep_breaks, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_layout_json(const char* text, int32_t length, char* buffer, int32_t capacity) {
  try {
    return zeq::dsl_text_tool(&zeq::layout_json, text, length, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_style_hints(const char* text, int32_t length, char* buffer, int32_t capacity) {
  try {
    return zeq::dsl_text_tool(&zeq::collect_style_hints, text, length, buffer, capacity);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_dsl_check_program(const char* text, int32_t length, ZeqDiagnosticItem* items, int32_t capacity) {
  try {
    return zeq::dsl_check(text, length, items, capacity, false);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API const char* zeq_dsl_token_kind_name(uint32_t kind) { return zeq::token_kind_name(kind); }

ZEQ_API const char* zeq_dsl_error_name(int32_t code) {
  // All negative codes fold into -1 and so get the same answer. A negative result of another
  // export must be negated by the host before it is looked up here.
  int64_t c = code < 0 ? -1 : code;
  return zeq::dsl_is_known_error_code(c) ? zeq::error_name(static_cast<zeq::ErrorCode>(c)) : "unknown";
}

ZEQ_API const char* zeq_dsl_error_message(int32_t code) {
  int64_t c = code < 0 ? -1 : code;
  return zeq::dsl_is_known_error_code(c) ? zeq::error_message(static_cast<zeq::ErrorCode>(c)) : "unknown error";
}

}  // extern "C"
