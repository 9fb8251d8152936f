// The services of the schema-text and listing layer that statement bodies
// call: boxes of listings, saved definitions as text, the table/create and
// table/extend texts of a table and the saved settings of a copy. That layer
// sits above the statement bodies, so it installs itself here
// (install_dump_services, at create and open of a handle); until then every
// service answers 80001 with a message naming what is missing.
//
// Threads: installed before use; read by any thread afterwards.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

struct DumpServices {
  // A one-column box under `header` of `count` NUL-ended names; rows drawn,
  // `cut` set when the buffer was too small. Without a buffer: standard output.
  Status (*name_list_box)(char* buffer, uint32_t capacity, const char* header, const char* names, uint32_t count,
                          bool* cut) = nullptr;
  // The box of saved reports or routines: `count` triples (name, kind or
  // title, note).
  Status (*saved_list_box)(bool routines, const char* records, uint32_t count, char* buffer, uint32_t capacity,
                           bool* cut) = nullptr;
  // All reports or routines (name_length 0, as triples) or the named one (its
  // statement); the text is the caller's (mem_free); 10002 for a missing name.
  Status (*saved_definition_text)(Database& database, bool routines, const char* name, uint32_t name_length,
                                  char** text, uint64_t* length, uint32_t* counter) = nullptr;
  // The table/create text under `new_name` (0: nothing to write, capacity:
  // cut) and the table/extend text of the table's self-links.
  uint32_t (*table_create_text)(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                                const char* new_name) = nullptr;
  uint32_t (*table_self_links_text)(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                                    const char* new_name) = nullptr;
  Status (*copy_saved_settings)(Database& database, const char* source_name, const char* new_name) = nullptr;
};

void set_dump_services(const DumpServices& services);
// The installed services; a missing one is null (dump_missing answers for it).
const DumpServices& dump_services();
// Stores 80001 with "<what> needs the schema-text layer (not installed)" as
// the thread's last error.
Status dump_missing(const char* what);

}  // namespace zeq
