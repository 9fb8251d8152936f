// Junction tables: naming, endpoints, adding and removing pairs against a
// model of the pairs, the caps, full pages, and the row map in step.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "link_fixture.h"
#include "storage/shadow_commit.h"

namespace zeq {
namespace {

using mtest::LinkedDb;
using mtest::Pair;

// Pairs of a source row and a target row are added to and removed from a junction table that links
// events to users, and the result is compared with a written list or a model. A junction must
// exist before it takes pairs, and its name comes from the owner's table id and the link column's
// id. Every page written must also be reflected in the row map, which is why most tests end with a
// consistency check. The cases run from naming, through single pairs and a full page, to a long
// random sequence.
TEST(JunctionSchema, NumbersATakenNameAndFindsJunctionsAndEndpoints) {
  LinkedDb l;
  const uint16_t users = l.table("users");
  const uint16_t events = l.table("events");
  // Take the names the junction of (events, 2) would get.
  char name[64];
  std::snprintf(name, sizeof name, "_jct_%u_2", unsigned{events});
  ASSERT_TRUE(schema_add_table(&l.db().schema, name, kTableKindJunction, kIdRuleNone).status.ok());
  // The link finds its plain name taken and gets the same name with "_2" appended.
  const uint16_t j = l.link(events, "user_link", users);
  const TableRecord* jt = schema_table_by_id(l.db().schema, j);
  EXPECT_EQ(std::string(jt->name), std::string(name) + "_2");
  EXPECT_EQ(jt->column_count, 2);
  // The search goes by owner and link column and returns the numbered junction, although the plain
  // name belongs to another table. No junction for a column gives 0.
  EXPECT_EQ(schema_find_junction(l.db().schema, events, 2), j);
  EXPECT_EQ(schema_find_junction(l.db().schema, events, 1), 0);

  Outcome<JunctionEndpoints> e = junction_endpoints(l.db().schema, j);
  ASSERT_TRUE(e.status.ok());
  EXPECT_EQ(e.value.owner_table, events);
  EXPECT_EQ(e.value.target_table, users);
  EXPECT_EQ(e.value.link_column, 2);
  // Each name comes as a pointer and a length, so the strings are built from both.
  EXPECT_EQ(std::string(e.value.owner_name, e.value.owner_name_length), "events");
  EXPECT_EQ(std::string(e.value.column_name, e.value.column_name_length), "user_link");
  EXPECT_EQ(std::string(e.value.target_name, e.value.target_name_length), "users");
  // A table that exists but is no junction and an id that belongs to no table give different
  // codes.
  EXPECT_EQ(junction_endpoints(l.db().schema, users).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(junction_endpoints(l.db().schema, 999).status.code, ErrorCode::table_not_found);

  // A third junction for the same name gets "_3".
  std::snprintf(name, sizeof name, "_jct_%u_2", unsigned{events});
  // Numbering follows the requested name alone: this junction is for column 5, yet it collides
  // with the two names already taken.
  Outcome<uint16_t> third = schema_add_junction_table(&l.db().schema, events, 5, name);
  ASSERT_TRUE(third.status.ok());
  EXPECT_EQ(std::string(schema_table_by_id(l.db().schema, third.value)->name), std::string(name) + "_3");
}

TEST(JunctionPairs, AddRemoveAndTheirRefusals) {
  LinkedDb l;
  const uint16_t users = l.table("users");
  const uint16_t events = l.table("events");
  const uint16_t j = l.link(events, "user_link", users);
  const std::vector<uint64_t> u = l.fill(users, 1, 5);
  const std::vector<uint64_t> e = l.fill(events, 1, 5);

  EXPECT_EQ(l.add(j, e[0], 999).code, ErrorCode::not_found);  // no target row
  EXPECT_TRUE(l.add(j, 123456, u[0]).ok());                   // the source is not looked up
  EXPECT_TRUE(l.add(j, e[0], u[0]).ok());
  EXPECT_EQ(l.add(j, e[0], u[0]).code, ErrorCode::already_exists);
  // The last argument caps the pairs of one source. e[0] now holds two, so the next add is
  // refused, while e[1] is counted separately and may still take one under the same cap.
  EXPECT_TRUE(l.add(j, e[0], u[1], 2).ok());
  EXPECT_EQ(l.add(j, e[0], u[2], 2).code, ErrorCode::invalid_value);  // cap of 2
  EXPECT_TRUE(l.add(j, e[1], u[2], 2).ok());
  EXPECT_EQ(l.pairs(j), (std::vector<Pair>{{123456, u[0]}, {e[0], u[0]}, {e[0], u[1]}, {e[1], u[2]}}));

  const JunctionWriteTarget t = l.target();
  TableRowMap& jm = l.rows.rowmap(j);
  EXPECT_EQ(junction_remove_pairs(t, jm, j, e[3], u[3]).code, ErrorCode::not_found);
  EXPECT_TRUE(junction_remove_pairs(t, jm, j, e[0], u[0]).ok());
  EXPECT_EQ(junction_remove_pairs(t, jm, j, e[0], u[0]).code, ErrorCode::not_found);
  // Kept to show that adding a removed pair again takes exactly one new row id instead of reviving
  // the old slot.
  const uint64_t covered = jm.version->covered;
  EXPECT_TRUE(l.add(j, e[0], u[0]).ok());  // again: a new slot and a new row id
  EXPECT_EQ(jm.version->covered, covered + 1);
  EXPECT_TRUE(l.junction_consistent(j));

  // The last argument chooses the side: 1 removes by source, 0 by target. Finding nothing is a
  // success with a count of 0, unlike the removal of one named pair, which answers not_found.
  Outcome<uint64_t> none = junction_remove_row_pairs(t, jm, j, e[4], 1);
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.value, 0u);
  Outcome<uint64_t> of_source = junction_remove_row_pairs(t, jm, j, e[0], 1);
  ASSERT_TRUE(of_source.status.ok());
  // e[0] holds u[1] and the pair with u[0] that was added again.
  EXPECT_EQ(of_source.value, 2u);
  Outcome<uint64_t> of_target = junction_remove_row_pairs(t, jm, j, u[0], 0);
  ASSERT_TRUE(of_target.status.ok());
  // Of the pairs pointing at u[0], only the one from source 123456 is left by now, since those of
  // e[0] went with their source.
  EXPECT_EQ(of_target.value, 1u);
  EXPECT_EQ(l.pairs(j), (std::vector<Pair>{{e[1], u[2]}}));
  EXPECT_TRUE(l.junction_consistent(j));

  // The readers see what was written, both ways.
  TargetList back = junction_collect_targets(l.db().file, l.db().catalog, j, u[2], 0, nullptr);
  // The list was asked for by target, so its rows are sources: u[2] leads back to e[1].
  ASSERT_TRUE(back.status.ok());
  ASSERT_EQ(back.count, 1u);
  EXPECT_EQ(back.rows[0], e[1]);
  target_list_free(&back);

  // The same pairs must be read after the commit as before it.
  ASSERT_TRUE(l.rows.commit().ok());
  EXPECT_EQ(l.pairs(j), (std::vector<Pair>{{e[1], u[2]}}));
}

TEST(JunctionPairs, AFullPageTakesNoMoreSlotsAndItsOverstatedRoomIsCorrected) {
  LinkedDb l;
  const uint16_t users = l.table("users");
  const uint16_t events = l.table("events");
  const uint16_t j = l.link(events, "user_link", users);
  const std::vector<uint64_t> u = l.fill(users, 1, 1);
  ASSERT_TRUE(l.add(j, 1, u[0]).ok());
  // Fill the first page with removed slots up to the limit, leaving its
  // catalog entry's free bytes as they were (overstated).
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(catalog_list_pages(l.db().catalog.current, kPageKindJunction, j, &pages, &count).ok());
  ASSERT_EQ(count, 1u);
  std::vector<uint8_t> page(kPageBytes);
  ASSERT_TRUE(read_table_page(l.db().file, l.db().catalog, pages[0], page.size(), page.data()).ok());
  mem_free(pages);
  // Appends slots to the page copy and sets the first byte of each to mark it removed. They use up
  // slot numbers but hold no live pair, so the page becomes full with a single row.
  while (junction_slot_count(page.data()) < kJunctionSlotLimit) {
    // Read before the append, which raises the count; this is the number of the slot about to be
    // written.
    const uint32_t slot = junction_slot_count(page.data());
    junction_append_slot(page.data(), 9, 9);
    page[kPageHeadBytes + uint64_t{slot} * kJunctionStride] = 1;
  }
  uint32_t first = 0;
  {
    uint32_t* again = nullptr;
    ASSERT_TRUE(catalog_list_pages(l.db().catalog.current, kPageKindJunction, j, &again, &count).ok());
    first = again[0];
    mem_free(again);
  }
  Outcome<uint32_t> written = shadow_write_page(l.db().file, l.db().header, l.db().catalog, first, page.data());
  ASSERT_TRUE(written.status.ok());
  // The write puts the page under a new number, so the row map has to follow, or its entries would
  // still point to the old page.
  ASSERT_TRUE(rowmap_move_page(l.rows.rowmap(j), first, written.value));
  EXPECT_GT(cat_get(l.db().catalog, written.value)->free, 8u);

  // The catalog claims that the first page has room, but its slots are used up, so these three
  // pairs must land on a second page.
  for (uint64_t s = 2; s <= 4; ++s) ASSERT_TRUE(l.add(j, s, u[0]).ok()) << s;
  ASSERT_TRUE(catalog_list_pages(l.db().catalog.current, kPageKindJunction, j, &pages, &count).ok());
  ASSERT_EQ(count, 2u);
  const CatalogEntry* full = cat_get(l.db().catalog, pages[0]);
  const CatalogEntry* next = cat_get(l.db().catalog, pages[1]);
  // Only the live pair counts as a row. The failed attempt to use the page has also lowered its
  // free bytes to 8, so the entry no longer promises room.
  EXPECT_EQ(full->rows, 1u);
  EXPECT_EQ(full->free, 8u);
  EXPECT_EQ(next->rows, 3u);
  // The bounds of the new page are the smallest and largest source in it, 2 and 4.
  EXPECT_EQ(next->low, 2u);
  EXPECT_EQ(next->high, 4u);
  mem_free(pages);
  EXPECT_TRUE(l.junction_consistent(j));
  // The pair on the full page is still found, so a duplicate is refused even though new pairs go
  // elsewhere.
  EXPECT_EQ(l.add(j, 1, u[0]).code, ErrorCode::already_exists);
}

TEST(JunctionPairs, RandomAddsAndRemovesAgreeWithAModel) {
  LinkedDb l;
  const uint16_t users = l.table("users");
  const uint16_t events = l.table("events");
  const uint16_t j = l.link(events, "user_link", users);
  const std::vector<uint64_t> u = l.fill(users, 1, 20);
  // One source may hold several targets, so the model is a multimap; the fixed seed makes every
  // run take the same steps.
  std::multimap<uint64_t, uint64_t> model;
  std::mt19937 rng(26);
  const JunctionWriteTarget t = l.target();
  for (int step = 0; step < 600; ++step) {
    // Sources need no rows, since adding does not look them up; targets must exist and are drawn
    // from the filled users.
    const uint64_t source = 1 + rng() % 30;
    const uint64_t target = u[rng() % u.size()];
    bool present = false;
    uint32_t held = 0;
    for (auto [it, end] = model.equal_range(source); it != end; ++it) {
      present |= it->second == target;
      ++held;
    }
    if (rng() % 3 != 0) {
      const Status s = l.add(j, source, target, 4);
      // The order of the refusals matters: a source already at four pairs gets already_exists for
      // a pair it holds and invalid_value for a new one.
      const ErrorCode want = present     ? ErrorCode::already_exists
                             : held >= 4 ? ErrorCode::invalid_value
                                         : ErrorCode::none;
      ASSERT_EQ(s.code, want) << step;
      if (want == ErrorCode::none) model.emplace(source, target);
    } else {
      const Status s = junction_remove_pairs(t, l.rows.rowmap(j), j, source, target);
      ASSERT_EQ(s.code, present ? ErrorCode::none : ErrorCode::not_found) << step;
      for (auto [it, end] = model.equal_range(source); it != end; ++it) {
        // The loop must stop after the erase, because the iterator is no longer valid; a pair
        // occurs at most once, so nothing is missed.
        if (it->second == target) {
          model.erase(it);
          break;
        }
      }
    }
  }
  std::vector<Pair> got = l.pairs(j);
  // Both sides are sorted, as the pairs in the table need not stand in the model's order.
  std::sort(got.begin(), got.end());
  std::vector<Pair> want(model.begin(), model.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(l.junction_consistent(j));
}

}  // namespace
}  // namespace zeq
