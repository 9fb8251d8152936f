// Number and datetime text readers on arbitrary bytes: no crash, no
// sanitizer report; a refusal leaves NaN; an accepted decimal text reads back
// to the same value from its canonical text; parse_number_text never accepts
// what parse_decimal_text refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/status.h"
#include "eval/compare_cast.h"

using namespace zeq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Decimal64 d = 0;
  const bool ok = parse_decimal_text(text, size, &d);
  if (!ok && d != kDecimal64NaN) std::abort();
  if (ok && decimal64_is_finite(d)) {
    char canonical[kDecimal64TextCapacity];
    const uint32_t n = decimal64_format(&d, canonical, sizeof(canonical));
    Decimal64 again = 0;
    if (!parse_decimal_text(canonical, n, &again) || decimal64_compare(again, d) != 0) std::abort();
  }
  Decimal64 exact = 0;
  const uint32_t outcome = parse_number_text(size, text, &exact) & 0xFF;
  if (outcome > 3) std::abort();
  if (outcome != 0 && exact != kDecimal64NaN) std::abort();
  if (outcome == 0 && (!ok || decimal64_compare(exact, d) != 0)) std::abort();
  static const int32_t kZones[] = {0, 60, -60, 840, -720};
  set_thread_session_offset(size ? kZones[data[0] % 5] : 0);
  const EvalResult r = read_datetime_text(size, text);
  if (!r.status.ok() && r.status.code != ErrorCode::conversion_error) std::abort();
  if (r.status.ok() && r.value.kind != ValueKind::datetime) std::abort();
  set_thread_session_offset(0);
  return 0;
}
