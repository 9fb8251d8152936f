// Row keys over expressions and sort keys: which rows meet, how exact and a
// failed evaluation count, and the keys that cannot be built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_calls.h"
#include "core/builtin_ids.h"
#include "eval/row_keys.h"
#include "row_fixture.h"

namespace zeq::test {
namespace {

class RowKeysTest : public ::testing::Test {
 protected:
  ~RowKeysTest() override {
    for (ExprNode* n : nodes_) free_expr_tree(n);
  }
  ExprNode* keep(ExprNode* n) {
    nodes_.push_back(n);
    return n;
  }
  ExprNode* exact(const Value& v) { return keep(call_of(BuiltinFunction::exact, {v})); }
  // A node whose evaluation fails: the test has no flags to read.
  ExprNode* failing() { return keep(new_expr_node(NodeKind::is_duplicate)); }

  std::string key(std::vector<const ExprNode*> list, uint32_t capacity = 4096) {
    std::vector<uint8_t> buffer(capacity + 1, 0xEE);
    const EvalRow r = fixture_.row(0);
    const uint32_t n = row_key_of_expressions(static_cast<uint32_t>(list.size()), list.data(), &r, buffer.data(),
                                              capacity);
    if (n == kNoRowKey) return "<none>";
    EXPECT_LE(n, capacity);
    EXPECT_EQ(buffer[capacity], 0xEE);  // nothing written past the capacity
    return std::string(reinterpret_cast<char*>(buffer.data()), n);
  }
  ExprNode* value(const Value& v) { return keep(lit(v)); }

  RowFixture fixture_;
  std::vector<ExprNode*> nodes_;
};

TEST_F(RowKeysTest, ValuesMeetAsGroupKeys) {
  EXPECT_EQ(key({value(num("1.5")), value(txt("Ann"))}), key({value(num("1.50")), value(txt("aNN"))}));
  EXPECT_NE(key({exact(txt("Ann"))}), key({exact(txt("ann"))}));
  // An exact call under a name keeps its bytes too.
  ExprNode* named = keep(new_expr_node(NodeKind::named));
  named->left = call_of(BuiltinFunction::exact, {txt("Ann")});
  EXPECT_EQ(key({named}), key({exact(txt("Ann"))}));
  EXPECT_NE(key({named}), key({value(txt("Ann"))}));
  // The order of the values is part of the key.
  EXPECT_NE(key({value(txt("a")), value(txt("b"))}), key({value(txt("b")), value(txt("a"))}));
  EXPECT_NE(key({value(none()), value(txt("a"))}), key({value(txt("a")), value(none())}));
  EXPECT_EQ(key({}), "");
}

TEST_F(RowKeysTest, AFailedEvaluationCountsAsNone) {
  EXPECT_EQ(key({failing(), value(num("2"))}), key({value(none()), value(num("2"))}));
  EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(ErrorCode::internal_error));
  EXPECT_NE(key({failing()}), key({value(txt(""))}));
}

TEST_F(RowKeysTest, KeysThatCannotBeBuilt) {
  const uint8_t bytes[2] = {1, 2};
  Value blob;
  blob.kind = ValueKind::blob;
  blob.payload = 2;
  value_set_bytes(blob, bytes);
  EXPECT_EQ(key({value(blob)}), "<none>");
  const std::string long_text(1025, 'x');
  EXPECT_EQ(key({value(txt(long_text.c_str()))}), "<none>");
  EXPECT_NE(key({value(txt(std::string(1024, 'x').c_str()))}), "<none>");
  // Four texts of 1,000 bytes take 4,020 bytes with their heads; a fifth
  // of 71 bytes ends the key at 4,096, one of 72 passes it.
  const std::string t(1000, 'y'), last(71, 'z'), over(72, 'z');
  std::vector<const ExprNode*> five(4, value(txt(t.c_str())));
  five.push_back(value(txt(last.c_str())));
  EXPECT_EQ(key(five).size(), 4096u);
  five.back() = value(txt(over.c_str()));
  EXPECT_EQ(key(five), "<none>");
  // A capacity the key just fits, then one byte less.
  const std::string fits = key({value(num("7")), value(txt("abc"))});
  EXPECT_EQ(key({value(num("7")), value(txt("abc"))}, static_cast<uint32_t>(fits.size())), fits);
  EXPECT_EQ(key({value(num("7")), value(txt("abc"))}, static_cast<uint32_t>(fits.size() - 1)), "<none>");
}

TEST_F(RowKeysTest, SortKeysKeyTheirExpressionsWhateverTheDirection) {
  const EvalRow r = fixture_.row(0);
  SortKey keys[2] = {{value(txt("Oslo")), 1, {}}, {exact(txt("Ann")), 0, {}}};
  uint8_t buffer[4096];
  const uint32_t n = row_key_of_sort_keys(2, keys, &r, buffer, sizeof buffer);
  ASSERT_NE(n, kNoRowKey);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), key({value(txt("oslo")), exact(txt("Ann"))}));
  EXPECT_EQ(row_key_of_sort_keys(0, keys, &r, buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace zeq::test
