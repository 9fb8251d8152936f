// The key-conflict policies 0 to 5 against a model in Python, over a table
// that holds a key twice and has a deleted row before its last row, and a
// source that repeats keys and ids of its own. A failed import must leave
// the table as it was.
#include <gtest/gtest.h>

#include "import_support.h"
#include "loader/frame/key_map.h"
#include "support/python.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

constexpr const char* kModel = R"PY(
import json, sys
case = json.load(open(sys.argv[1]))
policy = case["policy"]
rows = [dict(key=r[0], v=r[1], live=not r[2]) for r in case["rows"]]
by_id = case["table"] == "iv"
read = written = skipped = 0
failed = False
keys = {}
if not by_id and policy in (4, 5):
    for pos, r in enumerate(rows):
        if r["live"] and r["key"]:
            keys.setdefault(r["key"].lower(), pos)
for key, v in case["source"]:
    read += 1
    match = None
    if by_id:
        live = [p for p, r in enumerate(rows) if r["live"] and r["key"] == key]
        if live:
            if policy not in (2, 3):  # ids are unique whatever the policy
                failed = True
                break
            if policy in (2, 3):
                match = live[0]
    elif policy in (4, 5) and key and key.lower() in keys:
        match = keys[key.lower()]
    if match is not None:
        if policy in (3, 5):
            skipped += 1
            continue
        if not by_id:
            rows[match]["key"] = key
        rows[match]["v"] = v
        written += 1
        continue
    rows.append(dict(key=key, v=v, live=True))
    written += 1
    if not by_id and policy in (4, 5) and key:
        keys.setdefault(key.lower(), len(rows) - 1)
if failed:
    rows = [dict(key=r[0], v=r[1], live=not r[2]) for r in case["rows"]]
    print("FAIL")
else:
    print(read, written, skipped)
def text(x):
    return "~" if x is None else str(x)
live = [r for r in rows if r["live"]]
live.sort(key=lambda r: (str(r["key"]), -1 if r["v"] is None else int(r["v"])))
for r in live:
    print(text(r["key"]) + "|" + text(r["v"]))
)PY";

struct TableRow {
  std::string key;
  int v;
  bool deleted;
};

struct Case {
  const char* table;  // kv: a text key column; iv: an id column
  std::vector<TableRow> rows;
  std::vector<std::pair<std::string, std::optional<std::string>>> source;
};

const Case kKeyed = {
    "kv",
    {{"apple", 1, false}, {"Pear", 2, false}, {"apple", 3, false}, {"plum", 4, true}, {"fig", 5, false}},
    {{"APPLE", "10"},
     {"plum", "11"},  // deleted in the table: a new row
     {"fig", "12"},   // the row after the deleted one
     {"kiwi", "13"},
     {"Kiwi", "14"},  // the file's own repeat
     {"pear", std::nullopt}}};

const Case kById = {"iv",
                    {{"1", 1, false}, {"2", 2, false}, {"3", 3, true}, {"4", 4, false}, {"5", 5, false}},
                    {{"1", "10"}, {"3", "11"}, {"5", "12"}, {"7", "13"}, {"7", "14"}, {"2", std::nullopt}}};

std::string case_json(const Case& c, int32_t policy) {
  std::string out = std::string("{\"table\":\"") + c.table + "\",\"policy\":" + std::to_string(policy) + ",\"rows\":[";
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const TableRow& r = c.rows[i];
    out += (i ? "," : "") + std::string("[") + (std::string(c.table) == "iv" ? r.key : "\"" + r.key + "\"") + "," +
           std::to_string(r.v) + "," + (r.deleted ? "true" : "false") + "]";
  }
  out += "],\"source\":[";
  for (size_t i = 0; i < c.source.size(); ++i) {
    const auto& [key, v] = c.source[i];
    out += (i ? "," : "") + std::string("[") + (std::string(c.table) == "iv" ? key : "\"" + key + "\"") + "," +
           (v.has_value() ? *v : "null") + "]";
  }
  return out + "]}";
}

std::vector<std::string> engine_lines(const Case& c, int32_t policy) {
  ScratchDir dir;
  const std::string path = dir.file("k.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  EXPECT_NE(h, nullptr);
  const bool by_id = std::string(c.table) == "iv";
  const std::string key = by_id ? "id" : "k";
  EXPECT_GE(exec(h, std::string("table/create ") + c.table + " [" + key + ": " + (by_id ? "number" : "text") +
                        "  v: number]")
                .result,
            0)
      << h->message;
  for (const TableRow& r : c.rows) {
    const std::string value = by_id ? r.key : "\"" + r.key + "\"";
    EXPECT_GE(exec(h, std::string("insert ") + c.table + " [" + key + ": " + value + " v: " + std::to_string(r.v) + "]")
                  .result,
              0)
        << h->message;
  }
  for (const TableRow& r : c.rows) {
    if (!r.deleted) continue;
    EXPECT_GE(exec(h, std::string("delete ") + c.table + " where [v = " + std::to_string(r.v) + "]").result, 0);
  }
  std::vector<Cells> rows;
  for (const auto& [k, v] : c.source) rows.push_back({k, v});
  ImportRequest request;
  request.target = c.table;
  request.mode = TargetMode::append;
  request.conflict_policy = policy;
  request.key_column = by_id ? nullptr : "k";
  const ImportOutcome run = import_rows(h, request, {spec(key.c_str(), by_id ? 1 : 7, 0), spec("v", 1, 1)}, rows);
  std::vector<std::string> lines;
  if (run.status.ok()) {
    lines.push_back(std::to_string(run.report.rows_read) + " " + std::to_string(run.report.rows_written) + " " +
                    std::to_string(run.report.rows_skipped));
  } else {
    lines.push_back("FAIL");
  }
  std::vector<std::string> table = query_rows(h, std::string("from ") + c.table + " show [" + key + " v]");
  std::sort(table.begin(), table.end(), [](const std::string& a, const std::string& b) {
    const std::string ka = a.substr(0, a.find('|')), kb = b.substr(0, b.find('|'));
    if (ka != kb) return ka < kb;
    auto number = [](const std::string& s) {
      const std::string v = s.substr(s.find('|') + 1);
      return v == "~" ? -1 : std::stoi(v);
    };
    return number(a) < number(b);
  });
  lines.insert(lines.end(), table.begin(), table.end());
  close_impl(h);
  return lines;
}

class KeyConflicts : public ::testing::TestWithParam<int32_t> {};

TEST_P(KeyConflicts, MatchThePythonModel) {
  const int32_t policy = GetParam();
  for (const Case* c : {&kKeyed, &kById}) {
    const std::vector<std::string> expected = testing::run_python_over("key_conflicts", kModel, case_json(*c, policy));
    EXPECT_EQ(engine_lines(*c, policy), expected) << c->table << " policy " << policy;
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, KeyConflicts, ::testing::Values(0, 1, 2, 3, 4, 5));

TEST(KeyMap, NumberKeysOfEqualValuesAgree) {
  uint8_t a[kImportNumberKeyBytes], b[kImportNumberKeyBytes];
  ASSERT_TRUE(number_key_bytes(decimal64_from_parts(0, 150, -2), a));
  ASSERT_TRUE(number_key_bytes(decimal64_from_parts(0, 15, -1), b));
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  ASSERT_TRUE(number_key_bytes(kDecimal64Zero, a));
  ASSERT_TRUE(number_key_bytes(decimal64_from_parts(1, 0, 5), b));
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  ASSERT_TRUE(number_key_bytes(decimal64_from_parts(1, 15, -1), b));
  EXPECT_EQ(b[12], 1);
  EXPECT_FALSE(number_key_bytes(kDecimal64NaN, a));
  EXPECT_FALSE(number_key_bytes(kDecimal64Infinity, a));
}

TEST(KeyMap, FirstValueWinsAndGrowthKeepsEveryKey) {
  KeyMap map;
  for (uint64_t i = 0; i < 10000; ++i) {
    const std::string key = "k" + std::to_string(i % 5000);
    ASSERT_TRUE(
        keymap_put(map, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), i).ok());
  }
  EXPECT_EQ(map.entry_count, 5000u);
  EXPECT_LT(uint64_t{map.entry_count} * 4, map.slot_count * 3);
  for (uint64_t i = 0; i < 5000; ++i) {
    const std::string key = "k" + std::to_string(i);
    uint64_t value = 0;
    ASSERT_TRUE(
        keymap_find(map, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), &value));
    EXPECT_EQ(value, i);
  }
  EXPECT_FALSE(keymap_find(map, reinterpret_cast<const uint8_t*>("zz"), 2, nullptr));
  keymap_free(map);
  EXPECT_EQ(map.slots, nullptr);
  EXPECT_EQ(map.entry_count, 0u);
}

TEST(KeyMap, SlotCountsForExpectedKeys) {
  KeyMap map;
  ASSERT_TRUE(keymap_init(map, 0).ok());
  EXPECT_EQ(map.slot_count, 64u);
  ASSERT_TRUE(keymap_init(map, 100).ok());
  EXPECT_EQ(map.slot_count, 256u);
  keymap_free(map);
}

TEST(KeyMap, AnEmptyKeyIsNeverAdded) {
  KeyMatch match;
  ASSERT_TRUE(keymap_add_row(match, nullptr, 0, 7).ok());
  EXPECT_EQ(match.map.entry_count, 0u);
  keymap_free(match.map);
}

TEST(KeyMap, BuildRefusesWhatCannotBeAKey) {
  ScratchDir dir;
  const std::string path = dir.file("b.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_GE(exec(h, "table/create t [p: geo-point  k: number]").result, 0);
  KeyMatch match;
  EXPECT_EQ(keymap_build(*h, "t", "p", match).code, ErrorCode::type_mismatch);
  EXPECT_EQ(keymap_build(*h, "t", "", match).code, ErrorCode::invalid_argument);
  EXPECT_EQ(keymap_build(*h, "t", "q", match).code, ErrorCode::column_not_found);
  EXPECT_EQ(keymap_build(*h, "nope", "k", match).code, ErrorCode::table_not_found);
  EXPECT_EQ(match.key_column, -1);
  close_impl(h);
}

TEST(KeyMap, NumberKeysMatchAcrossWrittenForms) {
  ScratchDir dir;
  const std::string path = dir.file("n.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_GE(exec(h, "table/create t [k: number  v: text]").result, 0);
  ASSERT_GE(exec(h, "insert t [k: 1.5 v: \"a\"]").result, 0);
  ASSERT_GE(exec(h, "insert t [k: 0 v: \"z\"]").result, 0);
  ImportRequest request;
  request.target = "t";
  request.mode = TargetMode::append;
  request.conflict_policy = 4;
  request.key_column = "k";
  const ImportOutcome run = import_rows(h, request, {spec("k", 1, 0), spec("v", 7, 1)}, {{"1.50", "b"}, {"-0", "y"}});
  ASSERT_TRUE(run.status.ok()) << run.report.message;
  EXPECT_EQ(query_rows(h, "from t show [k v]"), (std::vector<std::string>{"1.5|b", "0|y"}));
  close_impl(h);
}

}  // namespace
}  // namespace zeq::importtest
