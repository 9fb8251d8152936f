/*
 * Builds row contexts that borrow the live catalog, schema and row maps, and a class that adds a
 * page buffer of its own.
 */
#include "mutation/eval_context.h"

#include "core/memory.h"
#include "database/database.h"
#include "eval/page_cache.h"
#include "storage/page_codec.h"

namespace zeq {

RowContext mutation_row_context(Database& database) {
  RowContext context;
  context.database = &database;
  context.catalog_holder = &database.catalog;
  context.schema = &database.schema;
  // The context sees the cache as it stands, so every table's map is in it.
  (void)database_load_all_rowmaps(database);
  // Taken after the load, which may change the cache; the context borrows these arrays.
  context.tables = database.rowmaps.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(database.rowmaps.table_ids);
  context.table_count = static_cast<uint32_t>(rowmap_cache_count(database.rowmaps));
  return context;
}

MutationEvalContext::MutationEvalContext(Database& database) : context_(mutation_row_context(database)) {
  context_.main_page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (context_.main_page != nullptr) init_page_slots(context_);
}

MutationEvalContext::~MutationEvalContext() {
  if (context_.main_page == nullptr) return;
  // The slots were set up only if the page was allocated, and are released before it.
  free_page_slots(context_);
  mem_free(context_.main_page);
}

}  // namespace zeq
