#include "loader/xlsx/xlsx_package.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/civil_time.h"
#include "core/double_text.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "loader/xlsx/xml_scan.h"

namespace zeq {
namespace {

constexpr uint32_t kMaxRelationships = 128;
constexpr uint32_t kMaxCustomFormats = 128;

constexpr Status malformed() { return status_of(ErrorCode::source_malformed); }
constexpr Status no_memory() { return status_of(ErrorCode::out_of_memory); }

struct XlsxRelationship {
  char id[16];
  char target[96];
};

struct CustomFormat {
  uint32_t id;
  uint8_t date_class;
};

bool local_is(const XmlScanner& s, const char* word) { return xml_local_name_is(s.name, s.name_length, word); }
bool attr_local_is(const XmlAttribute& a, const char* word) { return xml_local_name_is(a.name, a.name_length, word); }
bool attr_named(const XmlAttribute& a, const char* word) {
  return a.name_length == std::strlen(word) && std::memcmp(a.name, word, a.name_length) == 0;
}

// At most capacity - 1 raw bytes, NUL-terminated.
void copy_raw(char* out, uint64_t capacity, const uint8_t* bytes, uint64_t length) {
  const uint64_t n = length < capacity ? length : capacity - 1;
  std::memcpy(out, bytes, n);
  out[n] = 0;
}

// Decimal digits only, at most 2,147,483,647; -1 otherwise.
int64_t plain_number(const uint8_t* bytes, uint64_t length) {
  if (length == 0) return -1;
  int64_t v = 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return -1;
    v = v * 10 + (bytes[i] - '0');
    if (v > 2147483647) return -1;
  }
  return v;
}

// A whole part, extracted and NUL-terminated; found = false when absent.
Status extract_part(XlsxPackage& package, const char* name, bool* found, uint8_t** data, uint64_t* length) {
  ZipEntry entry;
  *data = nullptr;
  Status status = zip_find_entry(package.archive, name, found, &entry);
  if (!status.ok() || !*found) return status;
  return zip_extract(package.archive, entry, data, length);
}

Status read_workbook(XlsxPackage& package, const uint8_t* xml, uint64_t length) {
  XmlScanner s;
  xml_scanner_init(s, xml, length);
  for (;;) {
    const int32_t token = xml_next(s);
    if (token == kXmlMalformed) return malformed();
    if (token == kXmlEnd) break;
    if (token != kXmlStartTag) continue;
    XmlAttribute a;
    if (local_is(s, "workbookPr")) {
      while (xml_next_attribute(s, &a)) {
        if (!attr_local_is(a, "date1904")) continue;
        const bool one = a.value_length == 1 && a.value[0] == '1';
        const bool yes = a.value_length == 4 && std::memcmp(a.value, "true", 4) == 0;
        package.date1904 = one || yes ? 1 : 0;
      }
    } else if (local_is(s, "sheet")) {
      if (package.sheet_count == kXlsxMaxSheets) {
        package.sheets_beyond_limit++;
        continue;
      }
      XlsxSheet& sheet = package.sheets[package.sheet_count++];
      bool named = false;
      while (xml_next_attribute(s, &a)) {
        if (attr_named(a, "name")) {
          const int64_t n = xml_decode_text(a.value, a.value_length, reinterpret_cast<uint8_t*>(sheet.name), 64, false);
          named = n >= 0;
          sheet.name[named ? n : 0] = 0;
        } else if (attr_local_is(a, "id")) {
          copy_raw(sheet.relationship_id, sizeof sheet.relationship_id, a.value, a.value_length);
        }
      }
      if (!named) std::snprintf(sheet.name, sizeof sheet.name, "Sheet%u", package.sheet_count);
    }
  }
  return package.sheet_count + package.sheets_beyond_limit == 0 ? malformed() : status_ok();
}

Status read_relationships(const uint8_t* xml, uint64_t length, XlsxRelationship* out, uint32_t* count) {
  XmlScanner s;
  xml_scanner_init(s, xml, length);
  while (*count < kMaxRelationships) {
    const int32_t token = xml_next(s);
    if (token == kXmlMalformed) return malformed();
    if (token == kXmlEnd) break;
    if (token != kXmlStartTag || !local_is(s, "Relationship")) continue;
    XlsxRelationship r{};
    bool has_id = false, has_target = false;
    XmlAttribute a;
    while (xml_next_attribute(s, &a)) {
      if (attr_named(a, "Id")) {
        copy_raw(r.id, sizeof r.id, a.value, a.value_length);
        has_id = true;
      } else if (attr_named(a, "Target")) {
        copy_raw(r.target, sizeof r.target, a.value, a.value_length);
        has_target = true;
      }
    }
    if (has_id && has_target) out[(*count)++] = r;
  }
  return status_ok();
}

void name_sheet_parts(XlsxPackage& package, const XlsxRelationship* relationships, uint32_t count) {
  for (uint32_t i = 0; i < package.sheet_count; ++i) {
    XlsxSheet& sheet = package.sheets[i];
    const XlsxRelationship* match = nullptr;
    if (sheet.relationship_id[0] != 0) {
      for (uint32_t r = 0; r < count && match == nullptr; ++r) {
        if (std::strcmp(relationships[r].id, sheet.relationship_id) == 0) match = &relationships[r];
      }
    }
    if (match == nullptr) {
      std::snprintf(sheet.part_name, sizeof sheet.part_name, "xl/worksheets/sheet%u.xml", i + 1);
    } else if (match->target[0] == '/') {
      std::snprintf(sheet.part_name, sizeof sheet.part_name, "%s", match->target + 1);
    } else {
      // "xl/" and the target, cut to 95 bytes.
      std::memcpy(sheet.part_name, "xl/", 3);
      copy_raw(sheet.part_name + 3, sizeof sheet.part_name - 3, reinterpret_cast<const uint8_t*>(match->target),
               std::strlen(match->target));
    }
  }
}

uint8_t builtin_class(int64_t id) {
  if (id >= 14 && id <= 17) return kXlsxDate;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return kXlsxTime;
  if (id == 22) return kXlsxDateTime;
  return kXlsxNotDate;
}

Status read_styles(XlsxPackage& package, const uint8_t* xml, uint64_t length) {
  CustomFormat custom[kMaxCustomFormats];
  uint32_t custom_count = 0;
  uint32_t xf_count = 0;
  XmlScanner s;
  xml_scanner_init(s, xml, length);
  bool in_cell_xfs = false;
  for (;;) {
    const int32_t token = xml_next(s);
    if (token == kXmlMalformed) return malformed();
    if (token == kXmlEnd) break;
    if (token == kXmlEndTag) {
      if (local_is(s, "cellXfs")) in_cell_xfs = false;
      continue;
    }
    if (token != kXmlStartTag) continue;
    if (local_is(s, "cellXfs")) {
      in_cell_xfs = s.self_closing == 0;
    } else if (local_is(s, "xf")) {
      if (in_cell_xfs) xf_count++;
    } else if (local_is(s, "numFmt")) {
      int64_t id = -1;
      uint8_t date_class = kXlsxNotDate;
      bool has_code = false;
      XmlAttribute a;
      while (xml_next_attribute(s, &a)) {
        if (attr_local_is(a, "numFmtId")) {
          id = plain_number(a.value, a.value_length);
        } else if (attr_local_is(a, "formatCode")) {
          uint8_t code[256];
          const int64_t n = xml_decode_text(a.value, a.value_length, code, sizeof code, false);
          if (n >= 0) {
            date_class = xlsx_format_class(reinterpret_cast<const char*>(code), static_cast<uint64_t>(n));
            has_code = true;
          }
        }
      }
      if (id >= 0 && has_code && custom_count < kMaxCustomFormats) {
        custom[custom_count++] = {static_cast<uint32_t>(id), date_class};
      }
    }
  }
  if (xf_count == 0) return status_ok();
  package.format_classes = static_cast<uint8_t*>(mem_alloc(xf_count));
  if (package.format_classes == nullptr) return no_memory();
  std::memset(package.format_classes, 0, xf_count);
  package.format_count = xf_count;
  xml_scanner_init(s, xml, length);
  in_cell_xfs = false;
  uint32_t at = 0;
  for (;;) {
    const int32_t token = xml_next(s);
    if (token == kXmlMalformed) return malformed();
    if (token == kXmlEnd) break;
    if (token == kXmlEndTag) {
      if (local_is(s, "cellXfs")) in_cell_xfs = false;
      continue;
    }
    if (token != kXmlStartTag) continue;
    if (local_is(s, "cellXfs")) {
      in_cell_xfs = s.self_closing == 0;
      continue;
    }
    if (!in_cell_xfs || !local_is(s, "xf") || at >= xf_count) continue;
    int64_t id = 0;
    XmlAttribute a;
    while (xml_next_attribute(s, &a)) {
      if (attr_local_is(a, "numFmtId")) id = plain_number(a.value, a.value_length);
    }
    uint8_t date_class = kXlsxNotDate;
    if (id >= 164) {
      for (uint32_t i = 0; i < custom_count; ++i) {
        if (custom[i].id == id) {
          date_class = custom[i].date_class;
          break;
        }
      }
    } else if (id > 0) {
      date_class = builtin_class(id);
    }
    package.format_classes[at++] = date_class;
  }
  return status_ok();
}

Status pool_reserve(XlsxPackage& package, uint64_t more) {
  if (package.pool_capacity - package.pool_length >= more) return status_ok();
  uint64_t capacity = package.pool_capacity == 0 ? 4096 : package.pool_capacity;
  while (capacity - package.pool_length < more) capacity *= 2;
  // Offsets are 32-bit: a pool past 4 GiB cannot be addressed.
  if (capacity > 0xFFFFFFFFull) capacity = 0xFFFFFFFFull;
  if (capacity - package.pool_length < more) return no_memory();
  void* grown = mem_realloc(package.pool, capacity);
  if (grown == nullptr) return no_memory();
  package.pool = static_cast<char*>(grown);
  package.pool_capacity = capacity;
  return status_ok();
}

Status add_string_offset(XlsxPackage& package) {
  if (package.string_count == package.string_capacity) {
    if (package.string_capacity >= 0x80000000u) return no_memory();
    const uint32_t capacity = package.string_capacity == 0 ? 256 : package.string_capacity * 2;
    void* grown = mem_realloc(package.string_offsets, static_cast<uint64_t>(capacity) * sizeof(uint32_t));
    if (grown == nullptr) return no_memory();
    package.string_offsets = static_cast<uint32_t*>(grown);
    package.string_capacity = capacity;
  }
  package.string_offsets[package.string_count++] = static_cast<uint32_t>(package.pool_length);
  return status_ok();
}

Status read_shared_strings(XlsxPackage& package, const uint8_t* xml, uint64_t length) {
  XmlScanner s;
  xml_scanner_init(s, xml, length);
  bool in_string = false;
  bool in_t = false;
  uint32_t phonetic_depth = 0;
  Status status;
  for (;;) {
    const int32_t token = xml_next(s);
    if (token == kXmlMalformed) return malformed();
    if (token == kXmlEnd) break;
    if (token == kXmlStartTag) {
      if (local_is(s, "si")) {
        status = add_string_offset(package);
        if (status.ok()) status = pool_reserve(package, 1);
        if (!status.ok()) return status;
        if (s.self_closing != 0) {
          package.pool[package.pool_length++] = 0;
        } else {
          in_string = true;
          in_t = false;
          phonetic_depth = 0;
        }
      } else if (in_string && local_is(s, "t")) {
        in_t = s.self_closing == 0;
      } else if (in_string && local_is(s, "rPh") && s.self_closing == 0) {
        phonetic_depth++;
      }
    } else if (token == kXmlEndTag) {
      if (!in_string) continue;
      if (local_is(s, "si")) {
        status = pool_reserve(package, 1);
        if (!status.ok()) return status;
        package.pool[package.pool_length++] = 0;
        in_string = false;
      } else if (local_is(s, "t")) {
        in_t = false;
      } else if (local_is(s, "rPh") && phonetic_depth > 0) {
        phonetic_depth--;
      }
    } else if (in_string && in_t && phonetic_depth == 0) {
      // The terminating NUL is reserved along with the text.
      status = pool_reserve(package, s.text_length + 1);
      if (!status.ok()) return status;
      const int64_t n = xml_decode_text(s.text, s.text_length,
                                        reinterpret_cast<uint8_t*>(package.pool) + package.pool_length,
                                        package.pool_capacity - package.pool_length, true);
      if (n < 0) return malformed();
      package.pool_length += static_cast<uint64_t>(n);
    }
  }
  // A string cut by the end of the part still ends.
  if (in_string) {
    status = pool_reserve(package, 1);
    if (!status.ok()) return status;
    package.pool[package.pool_length++] = 0;
  }
  return status_ok();
}

Status load_package(const char* path, XlsxPackage& package) {
  Status status = zip_open(path, package.archive);
  if (!status.ok()) return status;
  package.owns_archive = 1;
  bool found = false;
  uint8_t* data = nullptr;
  uint64_t length = 0;
  status = extract_part(package, "xl/workbook.xml", &found, &data, &length);
  if (!status.ok()) return status;
  if (!found) return malformed();
  status = read_workbook(package, data, length);
  mem_free(data);
  if (!status.ok()) return status;

  status = extract_part(package, "xl/_rels/workbook.xml.rels", &found, &data, &length);
  if (!status.ok()) return status;
  XlsxRelationship* relationships = nullptr;
  uint32_t relationship_count = 0;
  if (found) {
    relationships = static_cast<XlsxRelationship*>(mem_alloc(sizeof(XlsxRelationship) * kMaxRelationships));
    status = relationships == nullptr ? no_memory()
                                      : read_relationships(data, length, relationships, &relationship_count);
    mem_free(data);
  }
  if (status.ok()) name_sheet_parts(package, relationships, relationship_count);
  mem_free(relationships);
  if (!status.ok()) return status;

  status = extract_part(package, "xl/styles.xml", &found, &data, &length);
  if (!status.ok()) return status;
  if (found) {
    status = read_styles(package, data, length);
    mem_free(data);
    if (!status.ok()) return status;
  }
  status = extract_part(package, "xl/sharedStrings.xml", &found, &data, &length);
  if (!status.ok()) return status;
  if (found) {
    status = read_shared_strings(package, data, length);
    mem_free(data);
  }
  return status;
}

}  // namespace

Status xlsx_package_open(const char* path, XlsxPackage& package) {
  std::memset(static_cast<void*>(&package), 0, sizeof package);
  const Status status = load_package(path, package);
  if (!status.ok()) xlsx_package_close(package);
  return status;
}

void xlsx_package_close(XlsxPackage& package) {
  mem_free(package.pool);
  mem_free(package.string_offsets);
  mem_free(package.format_classes);
  package.pool = nullptr;
  package.string_offsets = nullptr;
  package.format_classes = nullptr;
  package.pool_length = package.pool_capacity = 0;
  package.string_count = package.string_capacity = 0;
  package.format_count = 0;
  if (package.owns_archive != 0) zip_close(package.archive);
  package.owns_archive = 0;
}

int32_t xlsx_choose_sheet(const XlsxPackage& package, const char* name, int32_t index) {
  if (name != nullptr && name[0] != 0) {
    const uint64_t n = std::strlen(name);
    for (uint32_t i = 0; i < package.sheet_count; ++i) {
      const char* candidate = package.sheets[i].name;
      if (ascii_fold_equal(candidate, std::strlen(candidate), name, n)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  if (index >= 0) return static_cast<uint32_t>(index) < package.sheet_count ? index : -1;
  return package.sheet_count > 0 ? 0 : -1;
}

bool xlsx_parse_cell_ref(const char* text, uint64_t length, uint32_t* column, uint32_t* row) {
  uint64_t i = 0;
  uint32_t col = 0;
  while (i < length) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
    if (col > 16384) return false;
    ++i;
  }
  if (i == 0 || i == length) return false;
  uint32_t r = 0;
  const uint64_t digits = i;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    r = r * 10 + static_cast<uint32_t>(text[i] - '0');
    if (r > 1048576) return false;
  }
  if (i == digits || r == 0) return false;
  *column = col - 1;
  *row = r - 1;
  return true;
}

bool xlsx_serial_to_text(const char* text, uint64_t length, uint8_t date_class, bool date1904, char* out,
                         uint64_t capacity, uint64_t* out_length, bool* day60) {
  *day60 = false;
  *out_length = 0;
  uint64_t i = 0;
  int64_t day = 0;
  bool any_digit = false;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    if (day > 4294967295LL) return false;
    day = day * 10 + (text[i] - '0');
    any_digit = true;
    ++i;
  }
  double fraction = 0;
  if (i < length && text[i] == '.') {
    ++i;
    double place = 0.1;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      fraction += (text[i] - '0') * place;
      place /= 10;
      any_digit = true;
      ++i;
    }
  }
  if (i != length || !any_digit) return false;
  int64_t ms = static_cast<int64_t>(fraction * 86400000.0 + 0.5);
  if (ms >= 86400000) {
    ms = 0;
    day += 1;
  }
  const int32_t hours = static_cast<int32_t>(ms / 3600000);
  const int32_t minutes = static_cast<int32_t>(ms / 60000 % 60);
  const int32_t seconds = static_cast<int32_t>(ms / 1000 % 60);
  const int32_t millis = static_cast<int32_t>(ms % 1000);
  // Written digit by digit: the same text as zero-padded decimal fields.
  char text_out[32];
  uint64_t n = 0;
  auto put = [&](int64_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k, value /= 10)
      text_out[n + static_cast<uint64_t>(k)] = static_cast<char>('0' + value % 10);
    n += static_cast<uint64_t>(digits);
  };
  auto put_clock = [&]() {
    put(hours, 2);
    text_out[n++] = ':';
    put(minutes, 2);
    text_out[n++] = ':';
    put(seconds, 2);
    if (millis != 0) {
      text_out[n++] = '.';
      put(millis, 3);
    }
  };
  if (date_class == kXlsxTime) {
    put_clock();
  } else {
    int64_t jdn;
    if (date1904) {
      jdn = day + 2416481;
    } else if (day < 60) {
      jdn = day + 2415020;
    } else if (day > 60) {
      jdn = day + 2415019;
    } else {
      jdn = 2415079;  // 1900-02-28
      *day60 = true;
    }
    if (jdn < kFirstCalendarDay || jdn > kLastCalendarDay) return false;
    const CivilDate date = civil_date_of_day(static_cast<int32_t>(jdn));
    put(date.year, 4);
    text_out[n++] = '-';
    put(date.month, 2);
    text_out[n++] = '-';
    put(date.day, 2);
    if (date_class == kXlsxDateTime) {
      text_out[n++] = 'T';
      put_clock();
    }
  }
  if (n >= capacity) return false;
  std::memcpy(out, text_out, n);
  out[n] = 0;
  *out_length = n;
  return true;
}

bool xlsx_number_value(const char* text, uint64_t length, double* value) {
  static constexpr double kPowers[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t i = text[0] == '-' && length > 1 ? 1 : 0;
  uint64_t digits = 0, mantissa = 0;
  int32_t fraction = -1;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0 && digits > 0) {
      fraction = 0;
    } else {
      break;
    }
  }
  if (i == length && digits > 0 && digits <= 15 && fraction != 0) {
    double v = static_cast<double>(mantissa);
    if (fraction > 0) v /= kPowers[fraction];
    *value = text[0] == '-' ? -v : v;
    return true;
  }
  if (length == 0) return false;
  double d = 0;
  if (double_from_text(text, text + length, &d) != length) return false;
  *value = d;
  return true;
}

uint8_t xlsx_format_class(const char* code, uint64_t length) {
  uint8_t date_class = kXlsxNotDate;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = code[i];
    if (c == '"') {
      while (i + 1 < length && code[i + 1] != '"') ++i;
      ++i;
    } else if (c == '[') {
      while (i + 1 < length && code[i + 1] != ']') ++i;
      ++i;
    } else if (c == '\\') {
      ++i;
    } else if (c == 'D' || c == 'd' || c == 'Y' || c == 'y') {
      date_class |= kXlsxDate;
    } else if (c == 'H' || c == 'h' || c == 'S' || c == 's') {
      date_class |= kXlsxTime;
    }
  }
  return date_class;
}

}  // namespace zeq
