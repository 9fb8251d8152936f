// Explain and describe: the export frame around their bodies. The advice
// on a filter that checks every row comes from the statistics, which the
// explain body lies below.
#include "api/export_frame.h"
#include "calls/explain_bodies.h"
#include "stats/explain_advice.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

extern "C" {

// The bodies lock the handle themselves.
ZEQ_API int32_t zeq_dsl_explain(ZeqDb* db, const char* text, int32_t length, char* buffer, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) -> int32_t {
    if (zeq::read_held_on_thread(&h)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
    zeq::ExplainFilterFacts facts;
    const zeq::Outcome<int64_t> done = zeq::explain_text_work(&h, text, length, buffer, capacity, &facts);
    if (!done.status.ok()) return -static_cast<int32_t>(done.status.code);
    if (facts.linear_filter != 0) {
      char advice[2048];
      zeq::explain_filter_advice(h, facts, advice, sizeof advice);
      zeq::explain_insert_advice(buffer, capacity, facts, advice);
    }
    return 0;
  });
}

ZEQ_API int64_t zeq_dsl_describe_json(ZeqDb* db, const char* text, int64_t length, char* buffer, int64_t capacity) {
  int64_t answer = 0;
  const int32_t framed = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    if (zeq::read_held_on_thread(&h)) return -static_cast<int32_t>(zeq::ErrorCode::wrong_state);
    const zeq::Outcome<int64_t> done = zeq::describe_json_impl(&h, text, length, buffer, capacity);
    if (!done.status.ok()) return -static_cast<int32_t>(done.status.code);
    answer = done.value;
    return 0;
  });
  return framed < 0 ? framed : answer;
}

}  // extern "C"
