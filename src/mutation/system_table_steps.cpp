/*
 * Each function refuses a closed database, then runs the table's definer on the schema and hands
 * its outcome, failures included, to settle_defined_table for the final answer.
 */
#include "mutation/system_table_steps.h"

#include "database/system_tables.h"

namespace zeq {

Outcome<uint16_t> create_computed_table(Database& database) {
  if (!database.open) return {status_of(ErrorCode::wrong_state), 0};
  return settle_defined_table(database, define_computed_table(&database.schema));
}

Outcome<uint16_t> create_indexes_table(Database& database) {
  if (!database.open) return {status_of(ErrorCode::wrong_state), 0};
  return settle_defined_table(database, define_indexes_table(&database.schema));
}

}  // namespace zeq
