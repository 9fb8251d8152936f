// Prepared queries for hosts: a tree built by the zeq_expr_* calls, or one
// statement's text, planned into a query that hands out row numbers and the
// values of a closing aggregate. Prepare and parse run in the export frame
// without its lock (they take a brief exclusive hold with a transaction
// open, then a read); pulling and the aggregate reads take no handle lock.
// Also the query spill tables, the C edge of exec/query_spill.
#include <cmath>
#include <cstring>

#include "api/export_frame.h"
#include "calls/prepared_query.h"
#include "core/decimal64.h"
#include "exec/query_spill.h"
#include "rows/cell_reads.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace zeq {
namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);
constexpr int32_t kNoMemory = -static_cast<int32_t>(ErrorCode::out_of_memory);

inline PreparedQuery* as_query(ZeqQuery* q) { return reinterpret_cast<PreparedQuery*>(q); }
inline const PreparedQuery* as_query(const ZeqQuery* q) { return reinterpret_cast<const PreparedQuery*>(q); }

template <class Body>
ZeqQuery* query_export(ZeqDb* db, Body body) {
  PreparedQuery* query = nullptr;
  (void)run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    query = body(h);
    if (query != nullptr) return 0;
    return h.last_error != 0 ? -h.last_error : kInvalid;
  });
  return reinterpret_cast<ZeqQuery*>(query);
}

// The aggregate at the index as a number, or null.
const Value* number_at(const ZeqQuery* q, int32_t index) {
  uint16_t count = 0;
  const Value* values = query_aggregates(as_query(q), &count);
  if (values == nullptr || index < 0 || index >= count) return nullptr;
  return values[index].kind == ValueKind::number ? &values[index] : nullptr;
}

}  // namespace
}  // namespace zeq

using zeq::as_query;

extern "C" {

ZEQ_API ZeqQuery* zeq_query_prepare(ZeqDb* db, ZeqExpr* tree) {
  if (!zeq::handle_valid(zeq::as_handle(db)) || tree == nullptr) return nullptr;
  return zeq::query_export(db, [&](zeq::DatabaseHandle& h) {
    zeq::ExprNode* owned = reinterpret_cast<zeq::ExprNode*>(tree);
    tree = nullptr;
    return zeq::query_prepare_impl(h, owned);
  });
}

ZEQ_API ZeqQuery* zeq_dsl_parse(ZeqDb* db, const char* text) {
  if (!zeq::handle_valid(zeq::as_handle(db)) || text == nullptr) return nullptr;
  return zeq::query_export(db, [&](zeq::DatabaseHandle& h) { return zeq::dsl_parse_impl(h, text); });
}

ZEQ_API int32_t zeq_query_next(ZeqQuery* query, uint64_t* row) {
  try {
    return zeq::query_next_impl(as_query(query), row);
  } catch (const std::bad_alloc&) {
    return zeq::kNoMemory;
  }
}

ZEQ_API int32_t zeq_query_read_row(ZeqDb* db, const char* table, uint64_t row) {
  return zeq::run_export(db, zeq::ExportLock::none, [&](zeq::DatabaseHandle& h) -> int32_t {
    const zeq::Status s = zeq::read_row_impl(h, table != nullptr ? table : "", row);
    if (s.ok()) return 0;
    h.message[0] = '\0';
    return -static_cast<int32_t>(s.code);
  });
}

ZEQ_API int32_t zeq_query_error(const ZeqQuery* query) { return zeq::query_error_impl(as_query(query)); }

ZEQ_API int32_t zeq_query_agg_results(const ZeqQuery* query, const ZeqValue** values, uint16_t* count) {
  if (query == nullptr || values == nullptr || count == nullptr) return zeq::kInvalid;
  const zeq::Value* computed = zeq::query_aggregates(as_query(query), count);
  if (computed == nullptr) return zeq::kInvalid;
  *values = reinterpret_cast<const ZeqValue*>(computed);
  return 0;
}

ZEQ_API int32_t zeq_agg_count(const ZeqQuery* query) {
  uint16_t count = 0;
  (void)zeq::query_aggregates(as_query(query), &count);
  return count;
}

ZEQ_API double zeq_agg_double(const ZeqQuery* query, int32_t index) {
  const zeq::Value* v = zeq::number_at(query, index);
  if (v == nullptr) return 0.0;
  const zeq::Decimal64 bits = v->payload;
  return zeq::decimal64_to_double(&bits);
}

ZEQ_API int64_t zeq_agg_long(const ZeqQuery* query, int32_t index) {
  const zeq::Value* v = zeq::number_at(query, index);
  if (v == nullptr) return 0;
  const zeq::Decimal64 bits = v->payload;
  const double x = std::trunc(zeq::decimal64_to_double(&bits));
  // 2^63 itself is out of range; a NaN fails both tests.
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

ZEQ_API void zeq_query_free(ZeqQuery* query) { zeq::query_free_impl(as_query(query)); }

}  // extern "C"

extern "C" {

ZEQ_API int64_t zeq_query_spill(ZeqDb* db, const char* text, int32_t length, int64_t max_rows, char* table_name,
                                int32_t capacity, int32_t* truncated) {
  return zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int64_t {
    return zeq::spill_query_impl(h, text, length, max_rows, table_name, capacity, truncated);
  });
}

ZEQ_API int32_t zeq_query_spill_drop(ZeqDb* db, const char* table_name) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) {
    const zeq::Status s = zeq::spill_drop_impl(h, table_name);
    return s.ok() ? 0 : -static_cast<int32_t>(s.code);
  });
}

}  // extern "C"
