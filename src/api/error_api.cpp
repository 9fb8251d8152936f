// Error exports: the handle's last error and message, the last open error
// and the properties of a code. None takes a lock.
#include "api/export_frame.h"
#include "core/error_catalogue.h"
#include "zeq.h"

using zeq::ErrorCode;

namespace {

// Reads the recorded errors and the catalogue's properties of a code without going through
// run_export, so asking about an error neither clears nor replaces it. The queries that take a
// code first drop its sign through positive, which lets a host pass an export's negative return
// value directly. They then test is_known_error_code before casting to ErrorCode, and give a fixed
// answer for an unknown code.
uint32_t positive(int32_t code) {
  // Widened to 64 bits before negating because the negative of INT32_MIN does not fit in int32_t;
  // -11301 gives 11301.
  return code < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(code)) : static_cast<uint32_t>(code);
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_last_error(ZeqDb* db) {
  const zeq::DatabaseHandle* h = zeq::as_handle(db);
  if (!zeq::handle_valid(h)) return static_cast<int32_t>(ErrorCode::invalid_argument);
  return h->last_error;
}

ZEQ_API const char* zeq_last_error_message(ZeqDb* db) { return zeq::last_error_message_impl(zeq::as_handle(db)); }

ZEQ_API int32_t zeq_last_error_has_message(ZeqDb* db) {
  const zeq::DatabaseHandle* h = zeq::as_handle(db);
  return zeq::handle_valid(h) && h->message[0] != 0 ? 1 : 0;
}

ZEQ_API int32_t zeq_set_last_error(ZeqDb* db, uint32_t code, const char* message) {
  // A larger code would turn negative in the int32_t cast below.
  if (code > 0x7FFFFFFFu) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  return zeq::set_last_error(zeq::as_handle(db), static_cast<int32_t>(code), message);
}

ZEQ_API int32_t zeq_last_open_error(void) { return zeq::last_open_error(); }

ZEQ_API const char* zeq_last_open_error_name(void) {
  const int32_t code = zeq::last_open_error();
  // The sign is not dropped here: a negative stored code is answered as unknown.
  if (code >= 0 && zeq::is_known_error_code(static_cast<uint32_t>(code)))
    return zeq::error_name(static_cast<ErrorCode>(code));
  return "unknown";
}

ZEQ_API const char* zeq_last_open_error_message(void) { return zeq::last_open_error_message_impl(); }

ZEQ_API const char* zeq_error_name(int32_t code) {
  const uint32_t c = positive(code);
  if (!zeq::is_known_error_code(c)) return "unknown";
  return zeq::error_name(static_cast<ErrorCode>(c));
}

ZEQ_API int32_t zeq_error_group(int32_t code) {
  const uint32_t c = positive(code);
  if (c == 0) return 0;
  if (!zeq::is_known_error_code(c)) return 9;
  return zeq::error_props(static_cast<ErrorCode>(c)).group;
}

ZEQ_API int32_t zeq_error_parent(int32_t code) {
  const uint32_t c = positive(code);
  if (c == 0) return 0;
  if (!zeq::is_known_error_code(c)) return static_cast<int32_t>(ErrorCode::internal_error);
  const zeq::ErrorProps props = zeq::error_props(static_cast<ErrorCode>(c));
  if (props.parent != 0) return static_cast<int32_t>(props.parent);
  // A known code without a parent answers itself when its thousands end in 0 and it is not a round
  // thousand: 10001 / 1000 is 10, so 10001 is returned, while 11301 gives 11 and falls through to
  // 0.
  if (c >= 10001 && c <= 99999 && c % 1000 != 0 && (c / 1000) % 10 == 0) return static_cast<int32_t>(c);
  return 0;
}

ZEQ_API int32_t zeq_error_retry(int32_t code) {
  const uint32_t c = positive(code);
  if (c == 0 || !zeq::is_known_error_code(c)) return 0;
  return zeq::error_props(static_cast<ErrorCode>(c)).retry;
}

}  // extern "C"
