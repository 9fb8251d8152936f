// Small services of the engine for hosts, without a handle: the read-only
// file object, the readers of the language's date and datetime texts, the
// JSON form of a string, and the conversions of Decimal64 numbers for hosts
// that build or read the stored words of number cells (pure: no allocation).
// None touches a last error; each answers with its result alone.
#include <cstring>

#include "core/decimal64.h"
#include "core/json_writer.h"
#include "lang/parse/literals.h"
#include "storage/file_object.h"
#include "zeq.h"

namespace {

zeq::FileRecord* as_record(ZeqFile* file) { return reinterpret_cast<zeq::FileRecord*>(file); }
int64_t negated(zeq::Status s) { return -static_cast<int64_t>(s.code); }

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_file_open(const char* path, ZeqFile** file) {
  zeq::FileRecord* record = nullptr;
  const zeq::Status s = zeq::file_open_impl(path, file != nullptr ? &record : nullptr);
  if (file != nullptr) *file = reinterpret_cast<ZeqFile*>(record);
  return s.ok() ? 0 : -static_cast<int32_t>(s.code);
}

ZEQ_API int64_t zeq_file_size(ZeqFile* file) {
  if (file == nullptr) return -static_cast<int64_t>(zeq::ErrorCode::invalid_argument);
  const zeq::Outcome<int64_t> size = zeq::file_size(*as_record(file));
  return size.status.ok() ? size.value : negated(size.status);
}

ZEQ_API int64_t zeq_file_read_at(ZeqFile* file, uint64_t offset, void* buffer, uint64_t count) {
  if (file == nullptr || buffer == nullptr) return -static_cast<int64_t>(zeq::ErrorCode::invalid_argument);
  const zeq::Outcome<uint64_t> got = zeq::file_object_read_at(*as_record(file), offset, buffer, count);
  return got.status.ok() ? static_cast<int64_t>(got.value) : negated(got.status);
}

ZEQ_API void zeq_file_close(ZeqFile* file) { zeq::file_object_close(as_record(file)); }

ZEQ_API int32_t zeq_dsl_parse_date(const char* text, int32_t length, int32_t* year, int32_t* month, int32_t* day) {
  if (text == nullptr) return 0;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  uint16_t y = 0;
  uint8_t m = 0, d = 0;
  if (!zeq::parse_date_text(text, n, &y, &m, &d, nullptr)) return 0;
  if (year != nullptr) *year = y;
  if (month != nullptr) *month = m;
  if (day != nullptr) *day = d;
  return 1;
}

ZEQ_API int32_t zeq_dsl_parse_datetime(const char* text, uint64_t length, int32_t* year, int32_t* month, int32_t* day,
                                       int32_t* hour, int32_t* minute, int32_t* second, int32_t* fraction,
                                       int32_t* digits) {
  if (text == nullptr) return 0;
  uint16_t y = 0;
  uint8_t mo = 0, d = 0, h = 0, mi = 0, s = 0, fd = 0;
  uint32_t f = 0;
  if (!zeq::parse_datetime_text(text, static_cast<size_t>(length), &y, &mo, &d, &h, &mi, &s, &f, &fd, nullptr)) {
    return 0;
  }
  int32_t* outs[] = {year, month, day, hour, minute, second, fraction, digits};
  const int32_t values[] = {y, mo, d, h, mi, s, static_cast<int32_t>(f), fd};
  for (int i = 0; i < 8; ++i) {
    if (outs[i] != nullptr) *outs[i] = values[i];
  }
  return 1;
}

ZEQ_API int64_t zeq_json_quote(const char* text, uint64_t length, char* buffer, uint64_t capacity) {
  if ((text == nullptr && length > 0) || buffer == nullptr) {
    return -static_cast<int64_t>(zeq::ErrorCode::invalid_argument);
  }
  zeq::JsonWriter writer;
  zeq::json_writer_init_for_buffer(writer, buffer, capacity);
  zeq::json_write_escaped(writer, text, length);
  const zeq::ErrorCode code = zeq::json_finish_into_buffer(writer, buffer, capacity);
  return code == zeq::ErrorCode::none ? static_cast<int64_t>(writer.len) : -static_cast<int64_t>(code);
}

}  // extern "C"

extern "C" {

ZEQ_API uint64_t zeq_decimal_from_parts(int sign, uint64_t coefficient, int32_t exponent) {
  return zeq::decimal64_from_parts(sign != 0 ? 1u : 0u, coefficient, exponent);
}

ZEQ_API double zeq_decimal64_to_double(uint64_t number) { return zeq::decimal64_to_double(&number); }

ZEQ_API uint64_t zeq_decimal_from_double(double value) { return zeq::decimal64_from_double(value); }

}  // extern "C"
