/*
 * Keeps one process-wide set of service pointers, replaced whole by the setter, and offers a
 * uniform refusal for callers that find a slot null.
 */
#include "exec/dump_services.h"

namespace zeq {
namespace {

DumpServices g_services;

}  // namespace

void set_dump_services(const DumpServices& services) { g_services = services; }

const DumpServices& dump_services() { return g_services; }

Status dump_missing(const char* what) {
  set_thread_last_error(ErrorCode::unsupported, "%s needs the schema-text layer (not installed)", what);
  return status_of(ErrorCode::unsupported);
}

}  // namespace zeq
