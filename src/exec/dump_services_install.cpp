/*
 * Connects the text-rendering functions to the service slots that statement code calls through.
 * Small adapters reshape the renderers' results and fix their extra arguments; the installer fills
 * a fresh set of slots, publishes it, then installs the listing runners and cursors.
 */
#include "exec/dump_services_install.h"

#include "exec/dump_services.h"
#include "exec/listing_cursor.h"
#include "exec/listing_statements.h"
#include "text/listing_boxes.h"
#include "text/saved_definitions.h"
#include "text/schema_text.h"

namespace zeq {
namespace {

// Splits the BoxResult into the returned status and the cut flag. The flag is written on failure
// too, so cut must not be null.
Status name_box(char* buffer, uint32_t capacity, const char* header, const char* names, uint32_t count, bool* cut) {
  BoxResult r = render_name_list_box(buffer, capacity, header, names, count);
  *cut = r.cut;
  return r.status;
}

Status saved_box(bool routines, const char* records, uint32_t count, char* buffer, uint32_t capacity, bool* cut) {
  BoxResult r = render_saved_list_box(routines, records, count, buffer, capacity);
  *cut = r.cut;
  return r.status;
}

// table/copy's definition: every link but those to the table itself, which
// the table/extend text adds once the copy exists.
uint32_t create_text(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                     const char* new_name) {
  return render_table_create(database, table_name, buffer, capacity, new_name, true, false, 0);
}

uint32_t self_links_text(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                         const char* new_name) {
  return render_table_extend(database, table_name, buffer, capacity, new_name, true);
}

}  // namespace

void install_dump_services() {
  // Filled completely as a local before set_dump_services copies it, so each repeated call
  // installs the same full set.
  DumpServices services;
  services.name_list_box = &name_box;
  services.saved_list_box = &saved_box;
  services.saved_definition_text = &saved_definition_text;
  services.table_create_text = &create_text;
  services.table_self_links_text = &self_links_text;
  services.copy_saved_settings = &copy_table_saved_settings;
  set_dump_services(services);
  install_listing_runners();
  install_listing_cursors();
}

}  // namespace zeq
