// Statement text for hosts: one statement (with an error text, as a
// preview, under an idempotency key), programs, schema statements, the
// stored-view shortcuts, validation, completion against the database, the
// query result as a boxed table, and explain and describe. The advice on a
// filter that checks every row comes from the statistics, which the explain
// body lies below.
#include <cstdint>
#include <cstring>

#include "api/export_frame.h"
#include "calls/exec_keys_run.h"
#include "calls/explain_bodies.h"
#include "calls/query_ascii.h"
#include "calls/statement_calls.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"
#include "stats/explain_advice.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace zeq {
namespace {

// For calls that reject a bad handle before they enter the frame.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

// The frame of the calls whose body takes the lock itself; 64-bit results.
template <class Body>
int64_t run_export_wide(ZeqDb* db, Body body) {
  // The frame's own result has 32 bits, so the full value travels beside it in this captured
  // variable. It stays 0 if the body never runs.
  int64_t wide = 0;
  const int32_t r = run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    wide = body(h);
    // A negative result must also pass through the frame, so it is narrowed without changing its
    // sign: -10001 stays as it is, and -5000000000 becomes INT32_MIN where a plain cast could have
    // turned it positive.
    if (wide < 0) return wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    // Success is reported to the frame as 0 and the value stays in wide. A count of 3000000000
    // thus reaches the host whole.
    return 0;
  });
  // The frame's negative result wins, which also covers a refusal by the frame itself, when wide
  // is still 0 and would look like success.
  return r < 0 ? r : wide;
}

// Caps at the top only: 3000000000 becomes 2147483647 and does not wrap to a negative number that
// would read as an error. Callers pass counts, not negative codes.
int32_t clamp_count(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// The shared path of both program calls. It settles the host's optional outputs first, then lets
// the worker run the text and report which statement failed.
int32_t run_program(DatabaseHandle& h, const char* text, int32_t length, char* buffer, int32_t capacity,
                    int32_t* index) {
  // Both outputs are reset before the first check, so even a null text leaves index at -1 and an
  // empty message, with nothing left from an earlier call.
  if (index != nullptr) *index = -1;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  if (text == nullptr) return store_error(&h, ErrorCode::invalid_argument, nullptr);
  // A sentinel that the worker replaces when it can name the failing statement. If it is still
  // there afterwards, index stays at -1.
  uint32_t failing = kNoStatementIndex;
  // A null buffer and a capacity of 0 or less both count as no buffer. Without this test a
  // negative capacity would turn into a huge size_t in the call below.
  const bool has_buffer = buffer != nullptr && capacity > 0;
  const int32_t r = dsl_exec_all_worker(&h, text, length, has_buffer ? buffer : nullptr,
                                        has_buffer ? static_cast<size_t>(capacity) : 0, &failing);
  // The index is unsigned in the worker and signed for the host, so one above INT32_MAX is left at
  // -1 rather than wrapped.
  if (index != nullptr && failing != kNoStatementIndex && failing <= INT32_MAX) *index = static_cast<int32_t>(failing);
  return r;
}

}  // namespace
}  // namespace zeq

extern "C" {

// ---- Statement text -----------------------------------------------------------

ZEQ_API int64_t zeq_dsl_exec(ZeqDb* db, const char* text, int32_t length) {
  return zeq::run_export_wide(db, [&](zeq::DatabaseHandle& h) -> int64_t {
    if (text == nullptr) return zeq::store_error(&h, zeq::ErrorCode::invalid_argument, nullptr);
    // No buffer, and a last argument of 0; zeq_dsl_preview calls the same worker with 1 there.
    return zeq::dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  });
}

ZEQ_API int64_t zeq_dsl_exec_err(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity) {
  // Checked ahead of the frame because this call also owes the host an error text, and the lambda
  // that writes texts needs a valid handle.
  if (db == nullptr || !zeq::handle_valid(zeq::as_handle(db))) {
    // Room for at least one character and the terminator is required; a capacity of 1 leaves the
    // buffer untouched. Longer texts are cut by snprintf: a capacity of 8 yields "invalid".
    if (buffer != nullptr && capacity >= 2) std::snprintf(buffer, static_cast<size_t>(capacity), "invalid argument");
    return zeq::kInvalid;
  }
  return zeq::run_export_wide(db, [&](zeq::DatabaseHandle& h) {
    return zeq::dsl_exec_err_impl(&h, text, length, buffer, capacity);
  });
}

ZEQ_API int32_t zeq_dsl_preview(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity) {
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) -> int32_t {
    if (text == nullptr) return zeq::store_error(&h, zeq::ErrorCode::invalid_argument, nullptr);
    // Buffer and capacity are normalised together, so the worker sees either a usable pair or null
    // with 0, and a negative capacity never reaches the unsigned cast.
    const bool out = buffer != nullptr && capacity > 0;
    return zeq::dsl_exec_worker(&h, text, length, out ? buffer : nullptr, out ? static_cast<uint32_t>(capacity) : 0, 1);
  });
}

ZEQ_API int32_t zeq_dsl_exec_all(ZeqDb* db, const char* text, int32_t length) {
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) {
    // With no buffer and no index, a failure is reported through the return value alone.
    return zeq::run_program(h, text, length, nullptr, 0, nullptr);
  });
}

ZEQ_API int32_t zeq_dsl_exec_all_err(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity,
                                     int32_t* statement_index) {
  // Also set inside run_program, but that does not run when the frame turns the handle down.
  // Setting it here gives the host -1 on that path too.
  if (statement_index != nullptr) *statement_index = -1;
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) {
    return zeq::run_program(h, text, length, buffer, capacity, statement_index);
  });
}

ZEQ_API int32_t zeq_dsl_last_program(ZeqDb* db, int32_t* transactions, int32_t* statements, int64_t* rows) {
  return zeq::run_export(db, zeq::ExportLock::read, [&](zeq::DatabaseHandle& h) -> int32_t {
    // The three counters are copied under one hold of the shared lock. Each pointer may be null,
    // so a host can ask for just the ones it wants.
    if (transactions != nullptr) *transactions = h.statements.last_program.transactions;
    if (statements != nullptr) *statements = h.statements.last_program.statements;
    if (rows != nullptr) *rows = h.statements.last_program.rows;
    return 0;
  });
}

ZEQ_API int64_t zeq_dsl_exec_keyed(ZeqDb* db, const char* text, int32_t length, const char* key, int32_t* replayed) {
  // Cleared outside the frame, so a call that fails early cannot leave an old 1 that looks like a
  // replay.
  if (replayed != nullptr) *replayed = 0;
  return zeq::run_export_wide(db, [&](zeq::DatabaseHandle& h) {
    return zeq::exec_text_keyed(&h, text, length, key, replayed);
  });
}

ZEQ_API int32_t zeq_dsl_exec_key_lookup(ZeqDb* db, const char* key, int64_t* value) {
  // Although it is a lookup, it takes the exclusive lock and refuses read-only handles, so it has
  // to be treated like a writing call.
  return zeq::run_export(db, zeq::ExportLock::exclusive, [&](zeq::DatabaseHandle& h) -> int32_t {
    // The key is checked before the handle's mode, so a null or empty key on a read-only handle
    // reports invalid_argument and not read_only.
    if (key == nullptr || key[0] == '\0') return zeq::store_error(&h, zeq::ErrorCode::invalid_argument, nullptr);
    if (h.read_only != 0) {
      return zeq::store_error(&h, zeq::ErrorCode::read_only,
                              "handle is read-only (zeq_open_readonly): mutations are rejected; open the database "
                              "with zeq_open to write");
    }
    return zeq::exec_key_lookup(h, key, value);
  });
}

ZEQ_API int32_t zeq_ddl_exec(ZeqDb* db, const char* text, int32_t length) {
  // The text runs with the exclusive lock already held by the frame, while the view calls below
  // enter their bodies without one. Moving a body from one kind to the other needs its locking
  // changed as well.
  return zeq::run_export(db, zeq::ExportLock::exclusive,
                         [&](zeq::DatabaseHandle& h) { return zeq::ddl_exec_text(&h, text, length); });
}

ZEQ_API int32_t zeq_view_create(ZeqDb* db, const char* name, const char* body) {
  return zeq::run_export(db, zeq::ExportLock::none,
                         [&](zeq::DatabaseHandle& h) { return zeq::view_create_call(&h, name, body); });
}

ZEQ_API int32_t zeq_view_rename(ZeqDb* db, const char* old_name, const char* new_name) {
  return zeq::run_export(db, zeq::ExportLock::none,
                         [&](zeq::DatabaseHandle& h) { return zeq::view_rename_call(&h, old_name, new_name); });
}

ZEQ_API int32_t zeq_view_drop(ZeqDb* db, const char* name) {
  return zeq::run_export(db, zeq::ExportLock::none,
                         [&](zeq::DatabaseHandle& h) { return zeq::view_drop_call(&h, name); });
}

ZEQ_API int32_t zeq_dsl_completions_db(ZeqDb* db, const char* text, int32_t length, int32_t cursor, int32_t, void*,
                                       ZeqCompletionItem* items, int32_t capacity, int32_t* replace_start,
                                       int32_t* replace_length) {
  // Takes a pointer, unlike the other bodies, so that one lambda serves both the call with a
  // database and the call without one.
  auto body = [&](zeq::DatabaseHandle* h) {
    return zeq::completions_with_database(h, text, length, cursor, reinterpret_cast<zeq::CompletionItem*>(items),
                                          capacity, replace_start, replace_length);
  };
  zeq::DatabaseHandle* h = zeq::as_handle(db);
  // An invalid handle is no error here: completion goes on with a null handle. The two unnamed
  // parameters of the export are accepted and ignored.
  if (!zeq::handle_valid(h)) {
    // This path runs outside the frame, so running out of memory has to be turned into a code
    // here; a C++ exception must not leave through the C interface.
    try {
      return body(nullptr);
    } catch (const std::bad_alloc&) {
      return -static_cast<int32_t>(zeq::ErrorCode::out_of_memory);
    }
  }
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& handle) { return body(&handle); });
}

// ---- Validation and the boxed table --------------------------------------------

ZEQ_API int32_t zeq_dsl_validate(ZeqDb* db, const char* text, int32_t length, char* message, int32_t capacity) {
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) {
    // The null hint with capacity 0 is the only difference from zeq_dsl_validate_ex.
    return zeq::dsl_validate_impl(&h, text, length, message, capacity, nullptr, 0);
  });
}

ZEQ_API int32_t zeq_dsl_validate_ex(ZeqDb* db, const char* text, int32_t length, char* message, int32_t capacity,
                                    char* hint, int32_t hint_capacity) {
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) {
    return zeq::dsl_validate_impl(&h, text, length, message, capacity, hint, hint_capacity);
  });
}

ZEQ_API int32_t zeq_dsl_query_ascii(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity) {
  return zeq::run_export(db, zeq::ExportLock::exclusive, [&](zeq::DatabaseHandle& h) -> int32_t {
    const zeq::QueryAsciiOutcome o = zeq::query_ascii_impl(&h, text, length, buffer, capacity);
    // The error code is looked at first, so the row count is used only on success. It is 64 bits
    // wide and gets capped at INT32_MAX.
    return o.code != zeq::ErrorCode::none ? -static_cast<int32_t>(o.code) : zeq::clamp_count(o.rows);
  });
}

}  // extern "C"

extern "C" {

// The bodies lock the handle themselves.
ZEQ_API int32_t zeq_dsl_explain(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) -> int32_t {
    // A thread that already holds a read on this handle is turned away before the body starts its
    // own locking.
    if (zeq::read_held_on_thread(&h)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
    // Filled by explain_text_work as a by-product of explaining, then read to decide whether
    // advice is due.
    zeq::ExplainFilterFacts facts;
    const zeq::Outcome<int64_t> done = zeq::explain_text_work(&h, text, length, buffer, capacity, &facts);
    if (!done.status.ok()) return -static_cast<int32_t>(done.status.code);
    // Advice comes last because it is inserted into the explain text already standing in the
    // host's buffer. A failed explain has returned above, so the buffer is not touched again in
    // that case.
    if (facts.linear_filter != 0) {
      // The advice is built apart and bounded by this array; the insert is then given the host's
      // own capacity as its limit.
      char advice[2048];
      zeq::explain_filter_advice(h, facts, advice, sizeof advice);
      zeq::explain_insert_advice(buffer, capacity, facts, advice);
    }
    return 0;
  });
}

ZEQ_API int64_t zeq_dsl_describe_json(ZeqDb* db, const char* text, int64_t length, char* buffer, int64_t capacity) {
  // Holds the 64-bit result, since the frame's answer is kept in 32 bits. The lambda captures by
  // reference so that it can write here.
  int64_t answer = 0;
  const int32_t framed = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    if (zeq::read_held_on_thread(&h)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
    const zeq::Outcome<int64_t> done = zeq::describe_json_impl(&h, text, length, buffer, capacity);
    if (!done.status.ok()) return -static_cast<int32_t>(done.status.code);
    // Set only on success, so a failure leaves 0 here and its code goes through the frame.
    answer = done.value;
    return 0;
  });
  // A negative frame result, whether from the lambda or from the frame, takes precedence over the
  // answer.
  return framed < 0 ? framed : answer;
}

}  // extern "C"
