// The reference of normalised values for the uniqueness tests: Python folds
// texts by the simple case folding of the committed Unicode data (invalid
// UTF-8 bytes standing for the Latin-1 character of their value) and
// normalises numbers with its decimal module (every zero alike).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decimal64.h"
#include "support/values.h"
#include "table/python_oracle.h"
#include "table/row_test_support.h"

namespace zeq::uoracle {

inline const std::string kScript = oracle::kFoldingPython + R"PY(
from decimal import Decimal
for line in open(sys.argv[1]):
    parts = line.split()
    kind, arg = parts[0], parts[1] if len(parts) > 1 else ''
    if kind == 't':
        print(''.join(chr(fold.get(cp, cp)) for cp in decode(bytes.fromhex(arg))).encode('utf-8', 'surrogatepass').hex())
    else:
        d = Decimal(arg)
        print('zero' if d == 0 else str(d.normalize()))
)PY";

using testing::hex;

// One output line per input line ("t <hex>" or "n <decimal text>").
inline std::vector<std::string> run(const std::vector<std::string>& input) {
  std::vector<std::string> lines = testing::run_python("unique_oracle", kScript, input, oracle::casefold_data_path());
  EXPECT_EQ(lines.size(), input.size());
  return lines;
}

// Pools of texts that differ in case and spelling and of numbers in several
// spellings, with their normalised forms ("=" then Python's form; no value
// has an empty form).
struct Pools {
  std::vector<rowtest::Cell> texts;
  std::vector<std::string> text_fold;  // folded, as Python has it
  std::vector<std::string> text_raw;
  std::vector<rowtest::Cell> numbers;
  std::vector<std::string> number_canon;

  Pools() {
    const std::vector<std::string> words = {"abc",
                                            "ABC",
                                            "Abc",
                                            "stra\xc3\x9f"
                                            "e",
                                            "STRA\xe1\xba\x9e"
                                            "E",
                                            "\xcf\x83",
                                            "\xce\xa3",
                                            "\xcf\x82",
                                            "\xe2\x84\xaa",
                                            "k",
                                            "K",
                                            "\xc3\x80",  // folds to the next one
                                            "\xc3\xa0",
                                            "x",
                                            "",
                                            "\xc4\xb0"};
    std::vector<std::string> input;
    std::vector<std::string> all = words;
    for (int i = 0; i < 40; ++i) all.push_back((i % 2 ? "W" : "w") + std::to_string(i / 2));
    for (const std::string& w : all) {
      texts.push_back(rowtest::text(w));
      text_raw.push_back(hex(w));
      input.push_back("t " + hex(w));
    }
    // Values in several spellings: coefficient and exponent scaled apart.
    struct N {
      uint32_t sign;
      uint64_t c;
      int32_t e;
    };
    std::vector<N> spelled = {{0, 15, -1},   {0, 150, -2}, {0, 1500000, -6}, {0, 2, 0}, {0, 20, -1},
                              {0, 2000, -3}, {1, 2, 0},    {0, 0, 0},        {1, 0, 3}, {0, 0, -5},
                              {0, 7, 2},     {0, 700, 0},  {0, 3, 0}};
    for (uint64_t i = 4; i < 24; ++i) spelled.push_back(i % 3 ? N{0, i, 0} : N{0, i * 100, -2});
    for (const N& n : spelled) {
      rowtest::Cell c{0, rowtest::Bytes(8)};
      store_u64_le(8, c.bytes.data(), 0, decimal64_from_parts(n.sign, n.c, n.e));
      numbers.push_back(c);
      input.push_back("n " + std::string(n.sign ? "-" : "") + std::to_string(n.c) + "E" + std::to_string(n.e));
    }
    std::vector<std::string> out = run(input);
    // A marker in front: an empty text is a value too.
    for (std::string& line : out) line = "=" + line;
    for (std::string& raw : text_raw) raw = "=" + raw;
    text_fold.assign(out.begin(), out.begin() + static_cast<long>(all.size()));
    number_canon.assign(out.begin() + static_cast<long>(all.size()), out.end());
  }
};

// The table both uniqueness models drive: automatic ids, three unique
// columns (tag exact) and a unique group over a and b.
namespace model {

enum : uint16_t { kId = 0, kCode = 1, kTag = 2, kAmount = 3, kA = 4, kB = 5, kNote = 6, kColumns = 7 };
constexpr uint64_t kGroup = (uint64_t{1} << kA) | (uint64_t{1} << kB);

// A model row: the cells given and the normalised form of each (empty when
// the cell holds no value).
struct ModelRow {
  rowtest::Row cells;
  std::vector<std::string> canon;
};

inline uint16_t add_model_table(rowtest::RowDb& db) {
  const uint16_t t = rowtest::add_table(db.d(), "u", kIdRuleAuto,
                                        {{"id", code_of(ColumnType::number)},
                                         {"code", code_of(ColumnType::text32), kColumnFlagUnique},
                                         {"tag", code_of(ColumnType::text32), kColumnFlagUnique | kColumnFlagExact},
                                         {"amount", code_of(ColumnType::number), kColumnFlagUnique},
                                         {"a", code_of(ColumnType::text32)},
                                         {"b", code_of(ColumnType::number)},
                                         {"note", code_of(ColumnType::text32)}});
  db.table(t).unique_group = kGroup;
  return t;
}

}  // namespace model

}  // namespace zeq::uoracle
