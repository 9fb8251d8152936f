// The op rows against the sets the statement road has always used.
#include "exec/statement_ops.h"

#include <gtest/gtest.h>

#include <set>

namespace zeq {
namespace {

// Checks the op table's answers for op numbers 0 to 63 against sets written out by hand: whether
// an op writes, needs a transaction, may be previewed and takes the schema path. The helper builds
// a bare ddl statement for each number. Statements of the other kinds are judged by their kind
// alone.
Statement ddl(uint8_t op) {
  Statement s{};
  s.kind = StatementKind::ddl;
  s.ddl.op = op;
  return s;
}

TEST(StatementOps, SetsOfOps) {
  const std::set<uint8_t> writes = {0,  1,  2,  3,  4,  5,  6,  7,  12, 13, 14, 17,
                                    18, 19, 20, 22, 23, 24, 26, 27, 28, 31, 32, 33};
  // Ops 18 and 19 stand in both sets: they write, and a preview still accepts them.
  const std::set<uint8_t> previews = {8, 9, 10, 11, 15, 16, 18, 19, 21, 25, 29, 30, 34, 35};
  const std::set<uint8_t> schema_path = {0, 1, 2, 3, 4, 5, 6, 7, 18, 19};
  for (uint16_t op = 0; op < 64; ++op) {
    SCOPED_TRACE(op);
    const uint8_t o = static_cast<uint8_t>(op);
    const bool known = o < kDdlOpCount;
    // Numbers from kDdlOpCount up must get the strict answers: writing, preview refused, schema
    // path.
    const bool writing = !known || writes.count(o) != 0;
    const Statement s = ddl(o);
    EXPECT_EQ(statement_writes(s), writing);
    // table_fill is the exception that is never given a transaction.
    EXPECT_EQ(statement_needs_txn(s), writing && o != static_cast<uint8_t>(DdlOp::table_fill));
    EXPECT_EQ(statement_op(o).preview_refused, !known || previews.count(o) == 0);
    EXPECT_EQ(is_schema_path_op(o), !known || schema_path.count(o) != 0);
    if (known) {
      EXPECT_EQ(static_cast<uint8_t>(statement_op(o).op), o);
    }
  }
  for (StatementKind kind :
       {StatementKind::change, StatementKind::remove, StatementKind::into, StatementKind::insert}) {
    Statement s{};
    s.kind = kind;
    EXPECT_TRUE(statement_writes(s));
    EXPECT_TRUE(statement_needs_txn(s));
  }
  Statement read{};
  read.kind = StatementKind::read;
  EXPECT_FALSE(statement_writes(read));
  EXPECT_FALSE(statement_needs_txn(read));
}

}  // namespace
}  // namespace zeq
