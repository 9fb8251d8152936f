// The listing sorts against Python's stable sorted over byte strings, in both
// directions and for every key, and the merge sort against the insertion
// sort it stands in for (the same order, refused scratch included).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/stable_sort.h"
#include "query/python_oracle.h"
#include "support/memory_limit.h"
#include "text/catalog_listings.h"

namespace zeq {
namespace {

// Hex keeps spaces, commas and invalid UTF-8 out of the line the script splits: "a_" becomes
// "615f". An empty text becomes "-", which the script's b() turns back into an empty byte string.
// Reading as unsigned makes 0xff print as "ff".
std::string hex_of(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", *p);
    out += two;
  }
  return out.empty() ? "-" : out;
}

// At most three pieces, so empty and repeated names are common and ties get tested. The lone 0xff
// is not valid UTF-8, and with the accented letter it shows up any comparison that treats bytes as
// signed.
std::string random_name(std::mt19937& rng) {
  static const char* pieces[] = {"a", "b", "A", "B", "_", "-", "1", "\xc3\xa9", "\xff"};
  std::string s;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) s += pieces[rng() % 9];
  return s;
}

// Sorts positions instead of items, so the answer shows how ties were settled. Python's
// reverse=True keeps equal items in their first order, so descending is not simply the ascending
// order turned round. An unknown key falls through to the name, and an empty list prints "-" so
// that its line is not blank.
const char* kScript = R"PY(
import sys
kinds = {1: 'junction', 2: 'system', 3: 'view'}
types = ['link','number','big_number','bool','text','text','text','text','date','time','datetime',
         'datetime/ms','datetime/ns','geo-point','blob','vector_f16_4k','vector_f32_2k','vector_f32_4k']
def b(h): return b'' if h == '-' else bytes.fromhex(h)
for line in open(sys.argv[1]):
    parts = line.split()
    what, key, desc = parts[0], parts[1], parts[2] == '1'
    items = [p.split(',') for p in parts[3:]]
    if what == 'tables':
        def k(it):
            if key == 'type': return kinds.get(int(it[1]), 'table').encode()
            if key == 'column-count': return int(it[2])
            return b(it[0])
    else:
        def k(it):
            if key == 'type': return types[int(it[1])].encode()
            if key == 'required': return int(it[2])
            if key == 'unique': return int(it[3])
            if key == 'link-target': return b(it[4])
            if key == 'index': return b(it[5])
            return b(it[0])
    order = sorted(range(len(items)), key=lambda i: k(items[i]), reverse=desc)
    print(' '.join(str(i) for i in order) if order else '-')
)PY";

TEST(ListingSorts, AgreeWithPythonSortedForEveryKeyAndDirection) {
  std::mt19937 rng(2711);
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  // "other" here and "comment" in the column keys have no ordering of their own in the script, so
  // both must sort by name.
  const char* table_keys[] = {"name", "type", "column-count", "other"};
  const char* column_keys[] = {"name", "type", "required", "unique", "link-target", "index", "comment"};
  for (int round = 0; round < 24; ++round) {
    const uint32_t count = rng() % 40;
    std::vector<TableListItem> tables(count);
    std::vector<ColumnListItem> columns(count);
    std::string table_items, column_items;
    for (uint32_t i = 0; i < count; ++i) {
      TableListItem& t = tables[i];
      // Zeroing the whole item gives the bytes behind each text a known value, and leaves every
      // field that is not set below empty.
      std::memset(&t, 0, sizeof t);
      std::strcpy(t.name, random_name(rng).c_str());
      // Kinds 0 to 4, of which 0 and 4 both read as "table" in the script and must tie. The small
      // range of column counts below makes ties there as well.
      t.kind = static_cast<uint8_t>(rng() % 5);
      t.column_count = rng() % 4;
      table_items += " " + hex_of(t.name) + "," + std::to_string(t.kind) + "," + std::to_string(t.column_count);
      ColumnListItem& c = columns[i];
      std::memset(&c, 0, sizeof c);
      std::strcpy(c.name, random_name(rng).c_str());
      // Must stay within the 18 entries of the script's type list. Types 4 to 7 all read "text",
      // so they tie when sorted by type.
      c.type = static_cast<uint8_t>(rng() % 18);
      c.required = rng() % 2;
      c.unique = rng() % 2;
      std::strcpy(c.link_target, random_name(rng).c_str());
      std::strcpy(c.index_marks, random_name(rng).c_str());
      column_items += " " + hex_of(c.name) + "," + std::to_string(c.type) + "," + std::to_string(c.required) + "," +
                      std::to_string(c.unique) + "," + hex_of(c.link_target) + "," + hex_of(c.index_marks);
    }
    for (int desc = 0; desc < 2; ++desc) {
      for (const char* key : table_keys) {
        // A fresh copy for each key and direction, so ties are always settled by the original
        // order and not by the sort before.
        std::vector<TableListItem> sorted = tables;
        // Each item carries its position past the name's NUL, where no comparison looks.
        for (uint32_t i = 0; i < count; ++i) std::memcpy(&sorted[i].name[100], &i, sizeof i);
        sort_table_list(sorted.data(), count, key, desc == 1);
        std::string order;
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t at;
          std::memcpy(&at, &sorted[i].name[100], sizeof at);
          order += (i ? " " : "") + std::to_string(at);
        }
        // The pointer order the box draws by is the same order.
        std::vector<const TableListItem*> pointers(count);
        for (uint32_t i = 0; i < count; ++i) pointers[i] = &tables[i];
        sort_table_order(pointers.data(), count, key, desc == 1);
        std::string pointed;
        // The pointers lead into the unsorted list, so subtracting its start gives each item's
        // original position.
        for (uint32_t i = 0; i < count; ++i) pointed += (i ? " " : "") + std::to_string(pointers[i] - tables.data());
        EXPECT_EQ(pointed, order) << key << " " << desc;
        inputs.push_back(std::string("tables ") + key + " " + std::to_string(desc) + table_items);
        ours.push_back(order.empty() ? "-" : order);
      }
      for (const char* key : column_keys) {
        std::vector<ColumnListItem> sorted = columns;
        // The comment was zeroed and never filled, so it still reads as empty with the position
        // stored at byte 200.
        for (uint32_t i = 0; i < count; ++i) std::memcpy(&sorted[i].comment[200], &i, sizeof i);
        sort_column_list(sorted.data(), count, key, desc == 1);
        std::string order;
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t at;
          std::memcpy(&at, &sorted[i].comment[200], sizeof at);
          order += (i ? " " : "") + std::to_string(at);
        }
        inputs.push_back(std::string("columns ") + key + " " + std::to_string(desc) + column_items);
        ours.push_back(order.empty() ? "-" : order);
      }
    }
  }
  // 24 rounds, 2 directions and 4 + 7 keys make 528 input lines, all answered by one Python run.
  const std::vector<std::string> expected = test::python_lines(kScript, inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << inputs[i];
}

// Only the key is compared. The position records where the item started and so reveals the order
// given to equal keys.
struct Keyed {
  uint32_t key;
  uint32_t position;
};

TEST(ListingSorts, MergeSortGivesTheInsertionSortsOrder) {
  std::mt19937 rng(5);
  for (uint32_t count : {0u, 1u, 2u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u, 8192u}) {
    // A spread of 1 makes all keys equal, so the result must be the input order; 3 gives long runs
    // of ties and 1000 gives few in the short lists.
    for (uint32_t spread : {1u, 3u, 1000u}) {
      std::vector<Keyed> items(count);
      for (uint32_t i = 0; i < count; ++i) items[i] = {static_cast<uint32_t>(rng() % spread), i};
      std::vector<Keyed> merged = items, inserted = items;
      auto before = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
      stable_sort_items(merged.data(), count, before);
      insertion_sort_items(inserted.data(), count, before);
      for (uint32_t i = 0; i < count; ++i) {
        // Positions are unique, so equal positions mean the same item, key included.
        ASSERT_EQ(merged[i].position, inserted[i].position) << count << "/" << spread << " at " << i;
      }
    }
  }
  // With its scratch copy refused the merge sort falls back to the same order.
  std::vector<Keyed> items(500);
  for (uint32_t i = 0; i < 500; ++i) items[i] = {static_cast<uint32_t>(rng() % 7), i};
  // The copy is made before the limit starts, as the vector itself needs memory. The limit covers
  // only the merge sort and ends with the block, before the reference sort and the checks.
  std::vector<Keyed> refused = items;
  {
    testing::ScopedMemoryLimit limit(0);
    // A strict comparison is needed even for descending order: with >= equal keys would each claim
    // to come first, and their order would no longer be kept.
    stable_sort_items(refused.data(), 500, [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  }
  insertion_sort_items(items.data(), 500, [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
  for (uint32_t i = 0; i < 500; ++i) EXPECT_EQ(refused[i].position, items[i].position);
}

}  // namespace
}  // namespace zeq
