/*
 * Routes the two kinds of listing statement to functions registered at run time, so this code
 * needs no direct call to the code that draws them.
 */
#include "exec/listing_runners.h"

#include <atomic>

#include "core/error_code.h"

namespace zeq {

namespace {

std::atomic<ListingRunner> g_table_listing{nullptr};
std::atomic<ListingRunner> g_saved_listing{nullptr};

int32_t run(const std::atomic<ListingRunner>& runner, DatabaseHandle* handle, const DdlPayload& payload, char* out,
            uint32_t capacity) {
  // Loaded once into a local, so the pointer tested for null is the one called even if the runners
  // are replaced meanwhile.
  const ListingRunner body = runner.load(std::memory_order_acquire);
  if (body == nullptr) {
    return store_error(handle, ErrorCode::unsupported, "%s: the listing boxes are not linked into this build",
                       ddl_op_name(payload.op));
  }
  return body(handle, payload, out, capacity);
}

}  // namespace

// The two stores are separate, so a concurrent statement may see one new runner beside an old one.
void set_listing_runners(const ListingRunners& runners) {
  g_table_listing.store(runners.table_listing, std::memory_order_release);
  g_saved_listing.store(runners.saved_listing, std::memory_order_release);
}

int32_t ddl_table_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  return run(g_table_listing, handle, payload, out, capacity);
}

int32_t ddl_saved_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  return run(g_saved_listing, handle, payload, out, capacity);
}

}  // namespace zeq
