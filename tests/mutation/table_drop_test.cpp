// table/drop and table/rename on a database without system tables (as an
// archive is: no ensure step made them): the upkeep steps find nothing to
// keep and the operations still succeed, whole after commit and reopen.
#include <gtest/gtest.h>

#include <string>

#include "mutation/table_create.h"
#include "mutation/table_drop.h"
#include "mutation/table_rename.h"
#include "mutation/table_state.h"
#include "mutation_support.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using mutationtest::parse;

// Creates, renames and drops linked tables on a database that has no _computed table, then checks
// the schema after a commit and a reopen. apply() parses one statement and picks the operation by
// the payload's op, so a plain drop and a cascade differ in the flag passed to the same function.
Status apply(Database& db, const std::string& text) {
  auto p = parse(text);
  EXPECT_EQ(p->code, ErrorCode::none) << text;
  const DdlPayload& d = p->ddl();
  switch (static_cast<DdlOp>(d.op)) {
    case DdlOp::table_create: return ddl_table_create(db, d);
    case DdlOp::table_rename: return ddl_table_rename(db, d);
    case DdlOp::table_drop: return ddl_table_drop(db, d, false);
    case DdlOp::table_drop_cascade: return ddl_table_drop(db, d, true);
    default: return status_of(ErrorCode::internal_error);
  }
}

TEST(TableDropBare, NoSystemTableIsNoError) {
  rowtest::RowDb f;
  Database& db = f.d();
  // The precondition of the whole test: with this table present the upkeep steps would have
  // something to find.
  ASSERT_EQ(schema_table_by_name(db.schema, "_computed"), nullptr);
  ASSERT_TRUE(apply(db, "table/create tag [id: number label: text]").ok());
  ASSERT_TRUE(apply(db, "table/create item [n: number tag_link: link tag]").ok());
  const uint16_t item = schema_table_by_name(db.schema, "item")->id;
  ASSERT_TRUE(f.commit().ok());
  ASSERT_TRUE(apply(db, "table/rename item things").ok());
  ASSERT_TRUE(apply(db, "table/drop-cascade tag").ok());
  ASSERT_TRUE(f.commit().ok());
  close_database(db);
  ASSERT_TRUE(open_database(f.path.c_str(), false, &db).ok());
  ASSERT_NE(schema_table_by_name(db.schema, "things"), nullptr);
  // A rename changes the name and keeps the id.
  EXPECT_EQ(schema_table_by_name(db.schema, "things")->id, item);
  // item had n and tag_link; the cascade took the link column as well, so one is left.
  EXPECT_EQ(schema_table_by_name(db.schema, "things")->column_count, 1);
  EXPECT_EQ(schema_table_by_name(db.schema, "tag"), nullptr);
  EXPECT_EQ(db.schema.table_count, 1) << "the junction went with the link";
  // No table here has this id, and the call answers false.
  EXPECT_FALSE(table_state_forget(db, item + 40)) << "a table without a cached map";
}

}  // namespace
}  // namespace zeq
