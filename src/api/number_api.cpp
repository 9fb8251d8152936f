// Exported conversions of Decimal64 numbers for hosts that build or read the
// stored words of number cells. Pure functions: no handle, no allocation.
#include "core/decimal64.h"
#include "zeq.h"

extern "C" {

ZEQ_API uint64_t zeq_decimal_from_parts(int sign, uint64_t coefficient, int32_t exponent) {
  return zeq::decimal64_from_parts(sign != 0 ? 1u : 0u, coefficient, exponent);
}

ZEQ_API double zeq_decimal64_to_double(uint64_t number) { return zeq::decimal64_to_double(&number); }

ZEQ_API uint64_t zeq_decimal_from_double(double value) { return zeq::decimal64_from_double(value); }

}  // extern "C"
