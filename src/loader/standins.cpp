/*
 * Maps each loader feature that this build does not hold to a fixed message and to the negated
 * unsupported code, so that callers fail in one uniform way.
 */
#include "loader/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kMessages[] = {
    "the NDJSON reader is not available in this build yet",
    "the XLSX writer is not available in this build yet",
    "the SQLite file writer is not available in this build yet",
    "the SQL dump writer is not available in this build yet",
    "the HTML writer is not available in this build yet",
    "the folder export is not available in this build yet",
    "the import from another database file is not available in this build yet",
    "the query export is not available in this build yet",
    "the Postgres source is not available in this build yet",
};
// The enumerator's value is the index, so both lists must keep the same order; the assert compares
// only the count, nine with postgres_client at 8.
static_assert(std::size(kMessages) == 1 + static_cast<unsigned>(LoaderStandin::postgres_client));

}  // namespace

const char* loader_standin_message(LoaderStandin missing) { return kMessages[static_cast<uint8_t>(missing)]; }

int32_t loader_standin(DatabaseHandle* handle, LoaderStandin missing) {
  if (handle_valid(handle)) return store_error(handle, ErrorCode::unsupported, "%s", loader_standin_message(missing));
  return -static_cast<int32_t>(ErrorCode::unsupported);
}

}  // namespace zeq
