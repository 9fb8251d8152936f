// Parses arbitrary bytes as a sequence of JSON values and walks every member,
// element and string of what it accepted; then looks into the same bytes as
// spans made by hand, which must never lead a read past their end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/json_reader.h"

namespace {

char g_text[1 << 16];

void walk(const zeq::JsonValue& v, int depth) {
  // Accepted values are at most 128 levels deep, so this recursion is too.
  if (depth > zeq::kJsonMaxNesting) std::abort();
  switch (v.kind) {
    case zeq::JsonKind::string:
      // An accepted string always unescapes, into no more bytes than it has.
      if (v.len <= sizeof g_text && json_string_value(v, g_text, sizeof g_text) < 0) std::abort();
      break;
    case zeq::JsonKind::number: {
      int64_t i;
      json_int_value(v, i);
      break;
    }
    case zeq::JsonKind::array: {
      zeq::JsonIterator it;
      if (!json_iterate(v, it)) std::abort();
      zeq::JsonValue e;
      while (json_next_element(it, e)) walk(e, depth + 1);
      break;
    }
    case zeq::JsonKind::object: {
      zeq::JsonIterator it;
      if (!json_iterate(v, it)) std::abort();
      zeq::JsonValue name;
      zeq::JsonValue e;
      zeq::JsonValue found;
      while (json_next_member(it, name, e)) {
        if (name.len <= sizeof g_text && json_string_value(name, g_text, sizeof g_text) < 0) std::abort();
        // The first member of this name, written as it is, must be found.
        if (!json_object_get(v, name.data + 1, name.len - 2, found)) std::abort();
        walk(e, depth + 1);
      }
      json_object_get(v, "rows", 4, found);
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* buf = reinterpret_cast<const char*>(data);
  uint64_t pos = 0;
  zeq::JsonValue v;
  while (zeq::json_parse_value(size, buf, pos, v, 0)) {
    if (v.data < buf || v.data + v.len > buf + size) std::abort();
    walk(v, 1);
  }
  zeq::json_parse_document(size, buf, v);

  // The raw bytes as spans of every kind, from every start: lookups, walks and
  // unescaping stay inside.
  for (size_t start = 0; start < size && start < 64; ++start) {
    for (zeq::JsonKind kind :
         {zeq::JsonKind::object, zeq::JsonKind::array, zeq::JsonKind::string, zeq::JsonKind::number}) {
      zeq::JsonValue span{kind, buf + start, size - start};
      zeq::JsonValue out;
      zeq::json_object_get(span, "a", 1, out);
      zeq::json_string_value(span, g_text, sizeof g_text);
      int64_t i;
      zeq::json_int_value(span, i);
      zeq::JsonIterator it;
      if (zeq::json_iterate(span, it)) {
        zeq::JsonValue name;
        while (zeq::json_next_member(it, name, out)) zeq::json_string_value(name, g_text, sizeof g_text);
        zeq::json_iterate(span, it);
        while (zeq::json_next_element(it, out)) {
        }
      }
    }
  }
  return 0;
}
