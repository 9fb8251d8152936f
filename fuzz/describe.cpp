// Describes arbitrary text against a fixed database (owners, orders linking
// owners, items linking orders) and checks the describe document's promise:
// whenever the call succeeds, the buffer holds one valid JSON object of
// exactly the answered length; a refusal leaves a NUL-terminated text.
// The first byte picks a small or a roomy buffer, so that the overflow path
// runs as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "core/json_reader.h"
#include "calls/explain_bodies.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "platform/file.h"
#include "rows/system_table_setup.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

zeq::DatabaseHandle* fixed_database() {
  static zeq::DatabaseHandle* handle = [] {
    const std::string name = "/tmp/zeq-fuzz-describe-" + std::to_string(getpid()) + ".zeq";
    (void)zeq::platform::file_remove(name.c_str());
    zeq::DatabaseHandle* h = zeq::create_impl(name.c_str(), &zeq::ensure_handle_system_tables);
    check(zeq::handle_valid(h));
    for (const char* text :
         {"table/create owners [name: text city: text]", "table/create orders [owner_link: link owners n: number]",
          "table/create items [order_link: link orders sku: text]"}) {
      char out[512];
      check(zeq::dsl_exec_worker(h, text, -1, out, sizeof out, 0) >= 0);
    }
    (void)zeq::platform::file_remove(name.c_str());  // the open handle keeps the file
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 14) return 0;
  zeq::DatabaseHandle* h = fixed_database();
  const int64_t capacity = (data[0] & 1) != 0 ? 96 : 1 << 16;
  std::string buffer(static_cast<size_t>(capacity), '\x7F');
  const zeq::Outcome<int64_t> r = zeq::describe_json_impl(h, reinterpret_cast<const char*>(data + 1),
                                                          static_cast<int64_t>(size - 1), buffer.data(), capacity);
  const size_t text_length = strnlen(buffer.data(), buffer.size());
  check(text_length < buffer.size());
  if (r.status.ok()) {
    check(r.value >= 0 && static_cast<size_t>(r.value) == text_length);
    zeq::JsonValue document;
    check(zeq::json_parse_document(text_length, buffer.data(), document));
    check(document.kind == zeq::JsonKind::object);
  } else if (r.status.code == zeq::ErrorCode::buffer_too_small) {
    check(text_length == 0);
  }
  return 0;
}
