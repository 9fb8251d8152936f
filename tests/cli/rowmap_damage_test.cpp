// A table whose row map cannot be loaded is damage, never an empty table.
// Each file here is made by the console and then forged with sound checksums:
// a catalog record's kind or owner byte, a word of a row-map page, two records
// claiming one frame. Every read of the table, through the console and
// through include/zeq.h, answers 70001 or the true rows; the other table of
// the file reads and writes as before.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::fresh_dir;
using testing::read_file;
using testing::run_zeq;
using testing::write_file;

// Each test makes a sound file with the console, copies it, plants one lie in the copy and
// compares what reads of the copy answer with the sound file. Lies are planted in two ways:
// forge_record patches a catalog record in the raw bytes and reseals that catalog page, while
// forge_rowmap_word rewrites a row-map page through the engine and commits it. make_fixture and
// table_pages_of supply the page numbers to aim at. The forgery list is shared by the first two
// tests; the later ones define their own lies for deleted slots, the watch registry, the workspace
// and a map of several pages.
constexpr uint64_t kPage = kCatalogPageBytes;
// The phrase asked for when the table's map as a whole is given up; damage met later, in a page
// read, need only say "(corrupted)".
constexpr const char* kDamage = "its row map could not be read";
// Since n is distinct in t, no row is a duplicate and the true answer holds all five rows, so the
// query has to visit each of them.
constexpr const char* kFirstOfEach = "from t sort [id asc] where [not is-duplicate([n])]";

// The true rows of t: id and n 1 .. 5; u's one row links to t's first two.
constexpr int kRows = 5;

struct Fixture {
  std::string dir;
  std::string good;  // the sound file
  uint16_t t = 0;
  uint16_t u = 0;
  std::vector<uint32_t> t_rowmap;  // t's row-map pages
  std::vector<uint32_t> t_data;    // t's data pages
  std::vector<uint32_t> u_data;
};

// Copies the list into a vector and frees the array the catalog call allocated, so callers own
// nothing raw. If the call fails, the check is recorded and the count stays 0, giving an empty
// list.
std::vector<uint32_t> pages_of(const Database& db, uint8_t kind, uint16_t owner) {
  std::vector<uint32_t> out;
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  EXPECT_TRUE(catalog_list_pages(db.catalog.current, kind, owner, &pages, &count).ok());
  out.assign(pages, pages + count);
  mem_free(pages);
  return out;
}

// Builds the sound file from a program run by the console, then opens it through the engine only
// to learn table ids and page numbers. Forgeries copy this file and leave it as it is, so it can
// still supply the true answers.
Fixture make_fixture(const std::string& name) {
  Fixture f;
  f.dir = fresh_dir(name);
  f.good = f.dir + "/good.zeq";
  EXPECT_EQ(run_zeq({"create", f.good}).exit_code, 0);
  std::string program =
      "table/create t [id: number n: number]\ntable/create u [m: number t_link: link t]\n"
      "table/create v [k: number]\ninsert v [k: 7]\n";
  // n repeats id, which keeps n distinct and makes the rows easy to tell apart in a result.
  for (int i = 1; i <= kRows; ++i) program += "insert t [id: " + std::to_string(i) + " n: " + std::to_string(i) + "]\n";
  // These links make follow and attach on u read t's rows, and they also make the sound file
  // refuse to delete all of t.
  program += "insert u [m: 9 t_link: [1 2]]\n";
  write_file(f.dir + "/make.zeq", program);
  ConsoleRun made = run_zeq({"exec", f.good, "--file", f.dir + "/make.zeq"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  Database db;
  EXPECT_TRUE(open_database(f.good.c_str(), true, &db).ok());
  f.t = schema_table_by_name(db.schema, "t")->id;
  f.u = schema_table_by_name(db.schema, "u")->id;
  f.t_rowmap = pages_of(db, kPageKindRowMap, f.t);
  f.t_data = pages_of(db, kPageKindData, f.t);
  f.u_data = pages_of(db, kPageKindData, f.u);
  close_database(db);
  // The forgeries use element 0 of each list, and the one that points row 1 at row 0's slot relies
  // on both rows sharing a data page. More rows in the program could break these counts and with
  // them the offsets.
  EXPECT_EQ(f.t_rowmap.size(), 1u);
  EXPECT_EQ(f.t_data.size(), 1u);
  EXPECT_EQ(f.u_data.size(), 1u);
  return f;
}

// The stored record of a logical page in the current catalog copy, changed
// by `edit` with the copy's CRC sealed again.
void forge_record(std::string& bytes, uint32_t page, const std::function<void(uint8_t*, std::string&)>& edit) {
  auto* b = reinterpret_cast<uint8_t*>(bytes.data());
  // A byte on page 0 says which of the two catalog copies is current. The value read here is the
  // page number where that copy starts; a forgery in the other copy would not be the current
  // record.
  const uint64_t copy = load_u32_le(bytes.size(), b,
                                    b[page0::current_copy] == 1 ? page0::catalog_copy_b : page0::catalog_copy_a);
  // Records run on across the copy's pages: logical page kCatalogEntriesPerPage, for example, is
  // record 0 of the copy's second page.
  const uint64_t catalog_page = (copy + page / kCatalogEntriesPerPage) * kPage;
  // The edit also receives the whole string but must not resize it, because b points into its
  // buffer and is used again below.
  edit(b + catalog_page + uint64_t{page % kCatalogEntriesPerPage} * kCatalogRecordBytes, bytes);
  // Without a fresh CRC over the catalog page, a reader would meet a bad checksum instead of the
  // lie being tested.
  store_u32_le(kPage, b + catalog_page, kCatalogCrcOffset, crc32(b + catalog_page, kCatalogTrailerOffset));
}

// Finds a record by the same arithmetic as forge_record but leaves the CRC alone, so it serves for
// reading. The pointer is into bytes and lasts only while that string keeps its buffer.
uint8_t* record_of(std::string& bytes, uint32_t page) {
  auto* b = reinterpret_cast<uint8_t*>(bytes.data());
  const uint64_t copy = load_u32_le(bytes.size(), b,
                                    b[page0::current_copy] == 1 ? page0::catalog_copy_b : page0::catalog_copy_a);
  return b + (copy + page / kCatalogEntriesPerPage) * kPage +
         uint64_t{page % kCatalogEntriesPerPage} * kCatalogRecordBytes;
}

// Rewrites t's row-map page through the engine, so that its image, frame and
// CRCs are sound, with one 32-bit word changed from what it held.
void forge_rowmap_word(const std::string& path, uint32_t rowmap_page, uint64_t offset,
                       const std::function<uint32_t(uint32_t)>& value) {
  Database db;
  // An ASSERT in this helper returns from the helper only; the failure is recorded and the calling
  // test goes on.
  ASSERT_TRUE(open_database(path.c_str(), false, &db).ok());
  std::vector<uint8_t> image(kPage);
  ASSERT_TRUE(read_table_page(db.file, db.catalog, rowmap_page, image).ok());
  // The offset counts bytes and need not be a multiple of four: 9 is row 0's page word. value is
  // given the old word, so a forgery can change half of it and keep the other half.
  store_u32_le(kPage, image.data(), offset, value(load_u32_le(kPage, image.data(), offset)));
  ASSERT_TRUE(shadow_write_page(db.file, db.header, db.catalog, rowmap_page, image.data()).status.ok());
  // The write above belongs to this open database; the commit is what makes the changed page part
  // of the file that later runs open.
  ASSERT_TRUE(commit_database(db).ok());
  close_database(db);
}

// The label is also a key: EveryReadOfTheTableAnswersTheDamage looks forgeries up by its exact
// text. make writes a complete forged file at the given path, starting from the fixture's sound
// one.
struct Forgery {
  const char* what;
  std::function<void(const Fixture&, const std::string&)> make;
};

std::vector<Forgery> forgeries() {
  // For lies in the catalog: the edit works on a copy of the sound file's bytes. The returned
  // closure holds edit by value, so it stays valid after forgeries() returns.
  auto raw = [](std::function<void(const Fixture&, std::string&)> edit) {
    return [edit](const Fixture& f, const std::string& path) {
      std::string bytes = read_file(f.good);
      edit(f, bytes);
      write_file(path, bytes);
    };
  };
  // For lies in the row map that replace a whole word, with a value that may depend on the
  // fixture; the old word is ignored.
  auto by_engine = [](uint64_t offset, std::function<uint32_t(const Fixture&)> value) {
    return [offset, value](const Fixture& f, const std::string& path) {
      write_file(path, read_file(f.good));
      forge_rowmap_word(path, f.t_rowmap[0], offset, [&](uint32_t) { return value(f); });
    };
  };
  // For lies that must keep part of the old word, as the slot forgeries do.
  auto edit_word = [](uint64_t offset, std::function<uint32_t(uint32_t)> value) {
    return [offset, value](const Fixture& f, const std::string& path) {
      write_file(path, read_file(f.good));
      forge_rowmap_word(path, f.t_rowmap[0], offset, value);
    };
  };
  // The two words before it are the page's magic at byte 0 and its index at byte 4, each the
  // target of a forgery of its own.
  const uint64_t entry0 = 8;  // flag byte, then the u32 page of row 0
  // One flag byte, four page bytes and two slot bytes.
  const uint64_t entry_bytes = 7;
  // 8 + 7 + 5 = 20. The little-endian word there has the slot in its low half, so the mask
  // 0xFFFF0000 clears the slot and keeps row 2's bytes at 22 and 23. Without the mask the forgery
  // would damage row 2 as well.
  const uint64_t slot1 = entry0 + entry_bytes + 5;  // row 1's u16 slot, then row 2's flag and first page byte
  // A word written at entry0 covers the flag and the low three page bytes: 1 gives a set flag and
  // page 0, while 0 clears the flag too. A word written at entry0 + 1, byte 9, replaces the whole
  // page number and leaves the flag set.
  return {
      {"the row-map record's kind byte says free", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_rowmap[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindFree; });
       })},
      {"the row-map record's kind byte says data", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_rowmap[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindData; });
       })},
      {"the row-map record's kind byte says schema", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_rowmap[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindSchema; });
       })},
      {"the row-map record's owner byte names the other table", raw([&](const Fixture& f, std::string& b) {
         forge_record(b, f.t_rowmap[0], [&](uint8_t* r, std::string&) { r[catalog_record::owner] = f.u & 0xFF; });
       })},
      {"the row-map record's owner byte names no table", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_rowmap[0], [](uint8_t* r, std::string&) { r[catalog_record::owner] = 0xEE; });
       })},
      {"the data record's kind byte says free", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_data[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindFree; });
       })},
      {"the data record's kind byte says row map", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_data[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindRowMap; });
       })},
      {"the data record's owner byte names the other table", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_data[0], [&](uint8_t* r, std::string&) { r[catalog_record::owner] = f.u & 0xFF; });
       })},
      {"the data record's CRC", raw([](const Fixture& f, std::string& b) {
         // Flipping one bit guarantees a value other than the true CRC. forge_record then reseals
         // the catalog page, so the mismatch shows only when the data page is checked against its
         // record.
         forge_record(b, f.t_data[0], [](uint8_t* r, std::string&) { r[catalog_record::crc] ^= 0x01; });
       })},
      {"the data record's kind byte says junction", raw([](const Fixture& f, std::string& b) {
         forge_record(b, f.t_data[0], [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindJunction; });
       })},
      // The word of row 0's flag and its page's low bytes: the entry names
      // page 0, which holds no rows.
      {"row 0's flag word names page 0", by_engine(entry0, [](const Fixture&) { return 1u; })},
      {"row 0's entry reads as never written", by_engine(entry0, [](const Fixture&) { return 0u; })},
      {"row 1's slot word names row 0's slot", edit_word(slot1, [](uint32_t old) { return old & 0xFFFF0000u; })},
      {"row 1's slot word names a slot past the page's rows",
       edit_word(slot1, [](uint32_t old) { return (old & 0xFFFF0000u) | 40u; })},
      {"the row-map page's index word", by_engine(4, [](const Fixture&) { return 1u; })},
      {"the row-map page's magic word", by_engine(0, [](const Fixture&) { return 0x47504D53u; })},
      {"row 0's page word names the other table's page",
       by_engine(entry0 + 1, [](const Fixture& f) { return f.u_data[0]; })},
      {"row 0's page word names a page past the catalog",
       by_engine(entry0 + 1, [](const Fixture&) { return 900000u; })},
      {"the row-map record claims the data page's frame", raw([](const Fixture& f, std::string& b) {
         // The other record is copied out before forge_record runs; both ends of the range come
         // from the same record, one record length apart.
         std::vector<uint8_t> data(record_of(b, f.t_data[0]), record_of(b, f.t_data[0]) + kCatalogRecordBytes);
         forge_record(b, f.t_rowmap[0], [&](uint8_t* r, std::string&) {
           // The CRC goes along with the frame, so the claimed frame passes its checksum. Kind and
           // owner stay as they were, which leaves a row-map record leading to a page of rows.
           std::memcpy(r + catalog_record::crc, data.data() + catalog_record::crc, 4);
           std::memcpy(r + catalog_record::frame_page, data.data() + catalog_record::frame_page,
                       kCatalogRecordBytes - catalog_record::frame_page);
         });
       })},
      {"the data record claims the row-map page's frame", raw([](const Fixture& f, std::string& b) {
         // The mirror case: t's data record keeps its kind and owner but leads to the frame that
         // holds the row map, again with the matching CRC.
         std::vector<uint8_t> map(record_of(b, f.t_rowmap[0]), record_of(b, f.t_rowmap[0]) + kCatalogRecordBytes);
         forge_record(b, f.t_data[0], [&](uint8_t* r, std::string&) {
           std::memcpy(r + catalog_record::crc, map.data() + catalog_record::crc, 4);
           std::memcpy(r + catalog_record::frame_page, map.data() + catalog_record::frame_page,
                       kCatalogRecordBytes - catalog_record::frame_page);
         });
       })},
  };
}

// Whether the forged file leaves the table without its row map (else the
// damage is met later, in a page read).
bool map_lost(const std::string& path, uint16_t table) {
  Database db;
  // A file that does not open counts as not lost. Its reads may then fail with any "(corrupted)"
  // message, without the row-map phrase.
  if (!open_database(path.c_str(), true, &db).ok()) return false;
  const bool lost = table_damage(db, table) != ErrorCode::none;
  close_database(db);
  return lost;
}

// The console's answer to a read of t: the damage, or all of t's rows.
void expect_damage_or_truth(const ConsoleRun& run, const std::string& truth, bool lost, const std::string& what) {
  // Success is accepted only with the same output as the sound file, so an empty or shortened
  // table reported with exit code 0 fails here.
  if (run.exit_code == 0) {
    EXPECT_EQ(run.out, truth) << what << ": read as something else than its rows with success";
  } else {
    EXPECT_EQ(run.exit_code, 1) << what;
    EXPECT_NE(run.err.find("(corrupted)"), std::string::npos) << what << ": " << run.err;
    // With the map gone the message has to name it as well; a general corruption message is not
    // enough.
    if (lost) {
      EXPECT_NE(run.err.find(kDamage), std::string::npos) << what << ": " << run.err;
    }
  }
}

TEST(RowMapDamage, ConsoleReadsOfADamagedTableAnswerTheDamage) {
  const Fixture f = make_fixture("rowmap-damage-console");
  const std::string count_truth = run_zeq({"query", f.good, "from t reduce [n: count()]"}).out;
  const std::string take_truth = run_zeq({"query", f.good, "from t take 3"}).out;
  const std::string first_truth = run_zeq({"query", f.good, kFirstOfEach}).out;
  // These two checks guard the yardstick: if the sound file itself answered wrongly, comparing the
  // forged files with it would prove nothing.
  ASSERT_NE(first_truth.find("(5 rows)"), std::string::npos) << first_truth;
  ASSERT_NE(count_truth.find("| 5 |"), std::string::npos) << count_truth;
  write_file(f.dir + "/delete.zeq", "delete/all t\n");
  int n = 0;
  for (const Forgery& forgery : forgeries()) {
    // A separate file for each forgery, since the delete further down may change it.
    const std::string path = f.dir + "/forged" + std::to_string(n++) + ".zeq";
    forgery.make(f, path);
    const std::string what = forgery.what;
    // Asked after the forgery is made and before any write, so that it describes the file the
    // reads below meet.
    const bool lost = map_lost(path, f.t);
    expect_damage_or_truth(run_zeq({"query", path, "from t reduce [n: count()]"}), count_truth, lost, what + ", count");
    expect_damage_or_truth(run_zeq({"query", path, "from t take 3"}), take_truth, lost, what + ", take 3");
    expect_damage_or_truth(run_zeq({"query", path, kFirstOfEach}), first_truth, lost, what + ", is-duplicate");
    // u links into t and reads t's rows; v stands apart and reads as it is.
    expect_damage_or_truth(run_zeq({"query", path, "from u follow t_link"}),
                           run_zeq({"query", f.good, "from u follow t_link"}).out, lost, what + ", follow");
    // v has no link to t and none of the forgeries aims at its pages, so here only success will
    // do.
    ConsoleRun other = run_zeq({"query", path, "from v"});
    EXPECT_EQ(other.exit_code, 0) << what << ": " << other.err;
    EXPECT_NE(other.out.find("| 7 |"), std::string::npos) << what << ": " << other.out;

    // Comes after the plain reads because a delete that succeeds changes the file they compare
    // with the truth.
    ConsoleRun deleted = run_zeq({"exec", path, "--file", f.dir + "/delete.zeq"});
    if (deleted.exit_code == 0) {
      // A delete that saw every row leaves none behind.
      EXPECT_NE(deleted.out.find(std::to_string(kRows) + " row"), std::string::npos) << what << ": " << deleted.out;
      // Counting again in a new run shows whether rows were left behind that the delete did not
      // report.
      ConsoleRun after = run_zeq({"query", path, "from t reduce [n: count()]"});
      EXPECT_EQ(after.exit_code, 0) << what << ": " << after.err;
      EXPECT_NE(after.out.find("| 0 |"), std::string::npos) << what << ": " << after.out;
    } else {
      EXPECT_EQ(deleted.exit_code, 1) << what;
      // The damage, or the refusal the sound file gives too (u links into t).
      const bool refused = deleted.err.find("(corrupted)") != std::string::npos ||
                           (!lost && deleted.err.find("(reference_exists)") != std::string::npos);
      EXPECT_TRUE(refused) << what << ": " << deleted.err;
      if (lost) {
        EXPECT_NE(deleted.err.find(kDamage), std::string::npos) << what << ": " << deleted.err;
      }
      // Nothing was written: the file still answers the damage.
      expect_damage_or_truth(run_zeq({"query", path, "from t take 3"}), take_truth, lost, what + ", after the delete");
    }
  }
}

// The verbs past a plain query: follow and attach into the damaged table,
// change, is-duplicate, dumps and exports, a write, and the calls of
// include/zeq.h. The forgery loses the table's row map whole (a kind byte)
// or in part (a row's page word), claims its data page for another kind,
// or makes a row's entry name no row of the page.
TEST(RowMapDamage, EveryReadOfTheTableAnswersTheDamage) {
  const Fixture f = make_fixture("rowmap-damage-verbs");
  // Kept in a variable for the whole test, because forgery below points into this vector.
  const std::vector<Forgery> all = forgeries();
  for (const char* name :
       {"the row-map record's kind byte says free", "row 0's page word names a page past the catalog",
        "the data record's kind byte says junction", "row 0's flag word names page 0",
        "row 0's entry reads as never written", "row 1's slot word names row 0's slot"}) {
    const Forgery* forgery = nullptr;
    for (const Forgery& k : all) {
      if (std::strcmp(k.what, name) == 0) forgery = &k;
    }
    // Stops the test when a label in the list above no longer matches one in forgeries().
    ASSERT_NE(forgery, nullptr) << name;
    const std::string path = f.dir + "/verbs.zeq";
    forgery->make(f, path);
    // The checks below demand the row-map phrase, so only forgeries that cost the table its map
    // belong in this list.
    ASSERT_TRUE(map_lost(path, f.t)) << name;

    // Stricter than expect_damage_or_truth: even the true rows would fail here, because a table
    // whose map is lost must say so.
    auto expect_damage = [&](const ConsoleRun& run, const std::string& what) {
      EXPECT_EQ(run.exit_code, 1) << name << ", " << what << ": " << run.out;
      EXPECT_NE(run.err.find(kDamage), std::string::npos) << name << ", " << what << ": " << run.err;
    };
    expect_damage(run_zeq({"query", path, "from u follow t_link"}), "follow");
    expect_damage(run_zeq({"query", path, "from u attach t_link"}), "attach");
    expect_damage(run_zeq({"query", path, "from u follow t_link reduce [k: count()]"}), "count through a link");
    expect_damage(run_zeq({"query", path, "from t where [n > 2]"}), "where");
    expect_damage(run_zeq({"query", path, "from t take 3", "--format", "json"}), "json");
    expect_damage(run_zeq({"query", path, "from t sort [id asc] where [not is-duplicate([n])]"}), "is-duplicate");
    write_file(f.dir + "/change.zeq", "change t [n: 0] where [n > 0]\n");
    // Change and insert must be refused as well. A write that took the map for empty or partial
    // could place rows or rebuild the map on a false footing.
    expect_damage(run_zeq({"exec", path, "--file", f.dir + "/change.zeq"}), "change");
    write_file(f.dir + "/insert.zeq", "insert t [id: 6 n: 6]\n");
    expect_damage(run_zeq({"exec", path, "--file", f.dir + "/insert.zeq"}), "insert");
    expect_damage(run_zeq({"dump", path, f.dir + "/verbs.dump"}), "binary dump");
    expect_damage(run_zeq({"dump", path, f.dir + "/verbs.zeqt", "--text"}), "text dump");
    expect_damage(run_zeq({"export", path, "--table", "t", "--format", "csv", f.dir + "/verbs.csv"}), "csv export");
    // u's link cells name t's rows: u reads through t.
    expect_damage(run_zeq({"query", path, "from u"}), "a table linking into it");
    // With only m shown, the link column is left out and t is not needed, so the same table u that
    // failed above reads well.
    ConsoleRun other = run_zeq({"query", path, "from u show [m]"});
    EXPECT_EQ(other.exit_code, 0) << name << ": " << other.err;
    EXPECT_NE(other.out.find("| 9 "), std::string::npos) << name << ": " << other.out;

    // Damage to one user table does not keep the file from opening; it is reported by the calls
    // that touch that table.
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr) << name << ": " << zeq_last_open_error_message();
    // The C interface tells the damage three ways, and they must agree: the call returns the
    // negated code, zeq_last_error gives it as a positive number, and the message carries the
    // phrase.
    auto expect_code = [&](int64_t answer, const std::string& what) {
      EXPECT_EQ(answer, -70001) << name << ", " << what;
      EXPECT_EQ(zeq_last_error(db), 70001) << name << ", " << what;
      EXPECT_NE(std::strstr(zeq_last_error_message(db), kDamage), nullptr)
          << name << ", " << what << ": " << zeq_last_error_message(db);
    };
    // 65,536 bytes, ample for these few rows, so that a lack of room is not what a call reports.
    std::vector<char> buffer(1 << 16);
    const int32_t capacity = static_cast<int32_t>(buffer.size());
    expect_code(zeq_dsl_query_ascii(db, "from t reduce [n: count()]", -1, buffer.data(), capacity), "boxed count");
    expect_code(zeq_dsl_query_ascii(db, "from t take 3", -1, buffer.data(), capacity), "boxed take");
    expect_code(zeq_dsl_query_json(db, "from t", -1, 0, 0, buffer.data(), static_cast<uint32_t>(buffer.size())),
                "json");
    for (const char* text : {"from t", "from t reduce [n: count()]", "from u follow t_link"}) {
      ZeqResult* cursor = zeq_dsl_open(db, text, -1);
      // A cursor may refuse at opening or at a later step, and both count as the same answer. A
      // step of 1 is a row, so the loop runs on to the final answer, which must be the damage and
      // not the 0 of a normal end.
      int32_t step = cursor != nullptr ? zeq_result_next(cursor) : -70001;
      while (step == 1) step = zeq_result_next(cursor);
      EXPECT_EQ(step, -70001) << name << ", cursor over " << text;
      zeq_result_close(cursor);
    }
    ZeqResult* table = zeq_result_open_table(db, "t", 0, 0);
    // Here the first step itself must answer the damage, before the cursor gives out a row.
    const int32_t step = table != nullptr ? zeq_result_next(table) : -70001;
    EXPECT_EQ(step, -70001) << name << ", table cursor";
    zeq_result_close(table);
    auto count_rows = [](void* user, uint64_t, const uint8_t*, uint64_t) {
      ++*static_cast<int*>(user);
      return 0;
    };
    int scanned = 0;
    expect_code(zeq_scan_table(db, "t", count_rows, &scanned), "scan");
    // The host's row reads name the damage, not a missing row.
    expect_code(zeq_read_row(db, "t", 0), "read by row number");
    expect_code(zeq_query_read_row(db, "t", 0), "query read by row number");
    expect_code(zeq_read_row_by_id(db, "t", 1), "read by id");
    expect_code(zeq_find_row_by_id(db, "t", 1), "find by id");
    expect_code(zeq_dsl_exec(db, "delete/all t", -1), "delete/all");
    expect_code(zeq_dsl_exec(db, "change t [n: 0] where [n > 0]", -1), "change");
    expect_code(zeq_dsl_exec(db, "insert t [id: 6 n: 6]", -1), "insert");
    // The sound table still reads and takes writes.
    EXPECT_GT(zeq_dsl_query_ascii(db, "from v", -1, buffer.data(), capacity), 0) << zeq_last_error_message(db);
    // The insert shows that the handle still takes writes after a series of failed calls on the
    // other table.
    EXPECT_EQ(zeq_dsl_exec(db, "insert v [k: 10]", -1), 1) << zeq_last_error_message(db);
    zeq_close(db);
    // A new run after the close shows that v's row reached the file and not just the handle's
    // memory.
    EXPECT_NE(run_zeq({"query", path, "from v"}).out.find("| 10 |"), std::string::npos) << name;
  }
}

// The pages of one table of a file made by the console, and its id.
struct TablePages {
  // Zeros remain when the table or a page is missing; the failed check in table_pages_of then
  // tells the reason.
  uint16_t id = 0;
  uint32_t rowmap = 0;
  uint32_t data = 0;
};

TablePages table_pages_of(const std::string& path, const char* name) {
  TablePages out;
  Database db;
  EXPECT_TRUE(open_database(path.c_str(), true, &db).ok());
  const TableRecord* table = schema_table_by_name(db.schema, name);
  EXPECT_NE(table, nullptr) << name;
  if (table != nullptr) {
    out.id = table->id;
    const std::vector<uint32_t> maps = pages_of(db, kPageKindRowMap, out.id);
    const std::vector<uint32_t> data = pages_of(db, kPageKindData, out.id);
    // The lies aim at fixed entries of a single map page and a single data page, so a table that
    // has grown past one of either is reported here.
    EXPECT_EQ(maps.size(), 1u) << name;
    EXPECT_EQ(data.size(), 1u) << name;
    if (!maps.empty()) out.rowmap = maps[0];
    if (!data.empty()) out.data = data[0];
  }
  close_database(db);
  return out;
}

// A row the map places in a slot its page has deleted: every read answers
// 70001 or the true rows, through the console and through include/zeq.h.
TEST(RowMapDamage, ARowPlacedInADeletedSlotIsDamage) {
  const std::string dir = fresh_dir("rowmap-damage-deleted-slot");
  const std::string good = dir + "/good.zeq";
  ASSERT_EQ(run_zeq({"create", good}).exit_code, 0);
  // Rows 0, 1 and 2 hold ids 1, 2 and 3. The delete takes row 1 away and leaves its slot on the
  // page, so the true rows are ids 1 and 3.
  write_file(dir + "/make.zeq",
             "table/create w [id: number n: number]\ninsert w [id: 1 n: 1]\ninsert w [id: 2 n: 2]\n"
             "insert w [id: 3 n: 3]\n\n;;\n\ndelete w where [id = 2]\n");
  ConsoleRun made = run_zeq({"exec", good, "--file", dir + "/make.zeq"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const TablePages w = table_pages_of(good, "w");
  const std::string path = dir + "/forged.zeq";
  // Row 2's slot word is at 8 + 2 * 7 + 5 = 27. Only its low half is changed, from the row's own
  // slot to 1.
  write_file(path, read_file(good));
  // Row 2 (id 3) placed in slot 1, which row 1 left deleted.
  forge_rowmap_word(path, w.rowmap, 8 + 2 * 7 + 5, [](uint32_t old) { return (old & 0xFFFF0000u) | 1u; });

  for (const char* text : {"from w", "from w reduce [k: count()]", "from w where [n > 0]", "from w show [n]",
                           "from w sort [id asc] where [not is-duplicate([n])]", "from w sort [n desc]"}) {
    const ConsoleRun truth = run_zeq({"query", good, text});
    // A query the sound file cannot answer would make the comparison below worthless, so this ends
    // the test.
    ASSERT_EQ(truth.exit_code, 0) << text << ": " << truth.err;
    const ConsoleRun run = run_zeq({"query", path, text});
    if (run.exit_code == 0) {
      EXPECT_EQ(run.out, truth.out) << text << ": read as something else than its rows with success";
    } else {
      EXPECT_EQ(run.exit_code, 1) << text;
      EXPECT_NE(run.err.find("(corrupted)"), std::string::npos) << text << ": " << run.err;
    }
  }
  // A dump holds the true rows, or is refused.
  const std::string truth = run_zeq({"query", good, "from w"}).out;
  // The empty list stands for the binary dump, which takes no flag; the other adds --text. The
  // emptiness also picks the file names below.
  for (const std::vector<std::string>& form : {std::vector<std::string>{}, std::vector<std::string>{"--text"}}) {
    const std::string out = dir + (form.empty() ? "/w.dump" : "/w.zeqt");
    std::vector<std::string> args{"dump", path, out};
    args.insert(args.end(), form.begin(), form.end());
    const ConsoleRun dumped = run_zeq(args);
    if (dumped.exit_code == 0) {
      const std::string restored = dir + (form.empty() ? "/from-binary.zeq" : "/from-text.zeq");
      // A dump that reports success is judged by restoring it into a new file, since only its rows
      // matter here and not its bytes.
      ASSERT_EQ(run_zeq({"restore", restored, out}).exit_code, 0) << out;
      EXPECT_EQ(run_zeq({"query", restored, "from w"}).out, truth) << out << ": dumped as something else";
    } else {
      EXPECT_NE(dumped.err.find("(corrupted)"), std::string::npos) << out << ": " << dumped.err;
    }
  }
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
  // Asked for by number, the misplaced row has no true answer to fall back on, so only the damage
  // is accepted.
  EXPECT_EQ(zeq_read_row(db, "w", 2), -70001) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_query_read_row(db, "w", 2), -70001) << zeq_last_error_message(db);
  // The same holds for a scan: the sound row 0 comes first, yet the call as a whole must answer
  // the damage.
  int scanned = 0;
  EXPECT_EQ(zeq_scan_table(
                db, "w",
                [](void* user, uint64_t, const uint8_t*, uint64_t) {
                  ++*static_cast<int*>(user);
                  return 0;
                },
                &scanned),
            -70001);
  // A cursor's rows are the true ones, or its step or a cell answers the damage.
  ZeqResult* cursor = zeq_dsl_open(db, "from w", -1);
  int32_t step = cursor != nullptr ? zeq_result_next(cursor) : -70001;
  std::vector<double> ids;
  bool damage = false;
  while (step == 1) {
    double id = 0;
    int32_t state = 0;
    const int32_t got = zeq_result_get_number(cursor, 0, &id, &state);
    // A damaged cell is noted and the cursor steps on, because the damage may show in a cell while
    // the steps themselves succeed.
    if (got == -70001) damage = true;
    if (got >= 0) ids.push_back(id);
    step = zeq_result_next(cursor);
  }
  // Passes if a step or a cell told the damage, or if the cursor ended normally with exactly ids 1
  // and 3. Ending normally with ids 1 and 2, the deleted row in place of the last, would fail.
  EXPECT_TRUE(step == -70001 || damage || (step == 0 && ids == std::vector<double>{1, 3}))
      << step << " after " << ids.size() << " rows";
  zeq_result_close(cursor);
  zeq_close(db);
}

// A registry that cannot be read is no empty registry: the handle that would
// run without its watches does not open, and the console says why.
TEST(RowMapDamage, AWatchRegistryThatCannotBeReadIsNoEmptyOne) {
  const std::string dir = fresh_dir("rowmap-damage-watches");
  const std::string good = dir + "/good.zeq";
  ASSERT_EQ(run_zeq({"create", good}).exit_code, 0);
  write_file(
      dir + "/make.zeq",
      "table/create t [id: number n: number]\ninsert t [id: 1 n: 1]\n\n;;\n\nwatch/create up [from t where [n > 0]]\n");
  ConsoleRun made = run_zeq({"exec", good, "--file", dir + "/make.zeq"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Watches are stored as rows of a table like others, so the same forgeries apply to its pages.
  const TablePages watches = table_pages_of(good, "_watches");
  // Shows that the unforged file opens, so a null handle below comes from the lie and not from the
  // watch.
  ZeqDb* sound = zeq_open(good.c_str());
  ASSERT_NE(sound, nullptr) << zeq_last_open_error_message();
  zeq_close(sound);

  struct Lie {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Lie> lies = {
      {"the row-map record's kind byte says free",
       [&](const std::string& path) {
         std::string b = read_file(good);
         forge_record(b, watches.rowmap, [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindFree; });
         write_file(path, b);
       }},
      {"the data record's kind byte says junction",
       [&](const std::string& path) {
         std::string b = read_file(good);
         forge_record(b, watches.data, [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindJunction; });
         write_file(path, b);
       }},
      {"row 0's flag word names page 0",
       [&](const std::string& path) {
         write_file(path, read_file(good));
         // Byte 8 is row 0's flag followed by its low page bytes, so the value 1 means a row that
         // is present, on page 0.
         forge_rowmap_word(path, watches.rowmap, 8, [](uint32_t) { return 1u; });
       }},
  };
  int n = 0;
  for (const Lie& lie : lies) {
    const std::string path = dir + "/forged" + std::to_string(n++) + ".zeq";
    lie.make(path);
    // Unlike a damaged user table, which leaves the handle usable, a damaged registry has to stop
    // the opening itself.
    ZeqDb* db = zeq_open(path.c_str());
    EXPECT_EQ(db, nullptr) << lie.what << ": opened without its watches";
    if (db != nullptr) zeq_close(db);
    // With no handle to ask, the code comes from the call that reports the last failed opening.
    EXPECT_EQ(zeq_last_open_error(), 70001) << lie.what;
    // t is sound in these files, yet the query must fail, because the console does not get past
    // the opening either.
    ConsoleRun run = run_zeq({"query", path, "from t"});
    EXPECT_EQ(run.exit_code, 1) << lie.what << ": " << run.out;
    EXPECT_NE(run.err.find("(corrupted)"), std::string::npos) << lie.what << ": " << run.err;
  }
}

// The workspace's tabs: a tab that does not read is no tab never saved.
TEST(RowMapDamage, AWorkspaceScanAnswersTheDamage) {
  const std::string dir = fresh_dir("rowmap-damage-workspace");
  const std::string good = dir + "/good.zeq";
  ASSERT_EQ(run_zeq({"create", good}).exit_code, 0);
  {
    ZeqDb* db = zeq_open(good.c_str());
    ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
    ASSERT_EQ(zeq_workspace_ensure(db), 0) << zeq_last_error_message(db);
    for (int i = 0; i < 3; ++i) {
      const std::string body = "from t take " + std::to_string(i + 1);
      // The answer expected is the new row's number, 0, 1 and 2 in turn; the delete and the slot
      // forgery below depend on that numbering.
      ASSERT_EQ(zeq_workspace_add_tab(db, i, ("tab" + std::to_string(i)).c_str(),
                                      reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()),
                                      2460000, 1, 2, 3),
                i)
          << zeq_last_error_message(db);
    }
    // Row 0 goes: its slot stays on the page, deleted.
    ASSERT_EQ(zeq_workspace_delete(db, 0), 0) << zeq_last_error_message(db);
    zeq_close(db);
  }
  const TablePages workspace = table_pages_of(good, "_workspace");
  // The results leave through pointers because ASSERT_NE returns without a value and so needs a
  // function returning void.
  auto scan = [](const std::string& path, int32_t* answer, std::string* message) {
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
    *answer = zeq_workspace_scan(
        db,
        [](uint64_t, int32_t, const char*, uint32_t, const uint8_t*, uint32_t, int32_t, int32_t, int32_t, int32_t,
           void*) {},
        nullptr);
    *message = zeq_last_error_message(db);
    zeq_close(db);
  };
  int32_t tabs = 0;
  std::string message;
  scan(good, &tabs, &message);
  // Three tabs less the deleted one. Both the baseline and the loop below rest on this count.
  ASSERT_EQ(tabs, 2) << message;

  struct Lie {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // Byte 20, reached by the same steps as slot1 in forgeries(): the page's head, row 0's entry,
  // then row 1's flag and page number.
  const uint64_t row1_slot = 8 + 7 + 5;
  const std::vector<Lie> lies = {
      {"the row-map record's kind byte says free",
       [&](const std::string& path) {
         std::string b = read_file(good);
         forge_record(b, workspace.rowmap, [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindFree; });
         write_file(path, b);
       }},
      {"the data record's kind byte says junction",
       [&](const std::string& path) {
         std::string b = read_file(good);
         forge_record(b, workspace.data, [](uint8_t* r, std::string&) { r[catalog_record::kind] = kPageKindJunction; });
         write_file(path, b);
       }},
      // Row 1 placed in the slot row 0 left deleted.
      {"row 1's slot word names the deleted slot",
       [&](const std::string& path) {
         write_file(path, read_file(good));
         forge_rowmap_word(path, workspace.rowmap, row1_slot, [](uint32_t old) { return old & 0xFFFF0000u; });
       }},
  };
  int n = 0;
  for (const Lie& lie : lies) {
    const std::string path = dir + "/forged" + std::to_string(n++) + ".zeq";
    lie.make(path);
    scan(path, &tabs, &message);
    // The first check states the general rule and catches a scan that quietly drops tabs,
    // answering 1 or 0. The second is narrower: for these lies the damage itself is required, not
    // the true count.
    EXPECT_TRUE(tabs == 2 || tabs == -70001) << lie.what << ": " << tabs << " tabs, " << message;
    EXPECT_EQ(tabs, -70001) << lie.what;
  }
}

// A table of several stored row-map ranges, read by a fresh process that sums
// over every row: the sound file gives the sum, and a middle range whose page
// is sound but names a slot its data page does not hold, or a page outside
// the table, answers the damage; the ranges before it still read.
TEST(RowMapDamage, AFreshProcessSummingOverARangeThatLiesAnswersTheDamage) {
  const std::string dir = fresh_dir("rowmap-damage-ranges");
  const std::string good = dir + "/good.zeq";
  // Two full map pages and 700 entries of a third, so the table has a true middle page. At 37,448
  // entries a page, which the row number given further down implies, that is 75,596 rows.
  constexpr int64_t kMany = 2 * int64_t{kRowMapPageEntries} + 700;
  std::string csv = "n\n";
  int64_t sum = 0;
  for (int64_t i = 0; i < kMany; ++i) {
    // Values run from 0 to 999 and start over, while sum keeps the expected total as the file is
    // written.
    csv += std::to_string(i % 1000) + "\n";
    sum += i % 1000;
  }
  write_file(dir + "/m.csv", csv);
  ASSERT_EQ(run_zeq({"create", good}).exit_code, 0);
  const ConsoleRun imported = run_zeq({"import", good, "--table", "m", "--source", "csv", "--path", dir + "/m.csv"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  std::vector<uint32_t> rowmap;
  uint32_t past_catalog = 0;
  {
    Database db;
    ASSERT_TRUE(open_database(good.c_str(), true, &db).ok());
    const TableRecord* table = schema_table_by_name(db.schema, "m");
    ASSERT_NE(table, nullptr);
    rowmap = pages_of(db, kPageKindRowMap, table->id);
    // A page number five beyond the entry count, taken from this very catalog so that it stays out
    // of range whatever the import's size.
    past_catalog = db.catalog.current->entry_count + 5;
    close_database(db);
  }
  // The lies go into element 1, which is the middle page only if there are exactly three.
  ASSERT_EQ(rowmap.size(), 3u);
  // The condition holds for each value, 0 to 999, so it drops nothing but makes the query test
  // every row before summing.
  const std::string query = "from m where [n >= 0] reduce [s: sum(n)]";
  const ConsoleRun sound = run_zeq({"query", good, query, "--format", "csv"});
  ASSERT_EQ(sound.exit_code, 0) << sound.err;
  EXPECT_NE(sound.out.find(std::to_string(sum)), std::string::npos) << sound.out;
  // Entry 1000 of the middle range (row 38,448): its page word, then its slot.
  const uint64_t entry = kRowMapEntriesOffset + 1000 * kRowMapStoredEntryBytes;
  struct Lie {
    const char* what;
    uint64_t offset;
    std::function<uint32_t(uint32_t)> value;
  };
  // The first lie replaces the whole page number. The second sets the slot to 0xFFF0, which is
  // 65,520, and keeps the upper half, which belongs to the next entry.
  const Lie lies[] = {
      {"a page past the catalog", entry + 1, [&](uint32_t) { return past_catalog; }},
      {"a slot its page does not hold", entry + 5, [](uint32_t word) { return (word & 0xFFFF0000u) | 0xFFF0u; }},
  };
  for (const Lie& lie : lies) {
    const std::string path = dir + "/lie.zeq";
    write_file(path, read_file(good));
    // Going through the engine gives the page sound checksums, so the lie can be found only by
    // checking what the entry points at.
    forge_rowmap_word(path, rowmap[1], lie.offset, lie.value);
    const ConsoleRun first = run_zeq({"query", path, query});
    EXPECT_NE(first.exit_code, 0) << lie.what << ": " << first.out;
    EXPECT_NE(first.err.find("(corrupted)"), std::string::npos) << lie.what << ": " << first.err;
    // The two rows come from the first map page, whose entries are untouched. A lie in a later
    // page must not cost them, in contrast to the one-page tables above.
    const ConsoleRun head = run_zeq({"query", path, "from m take 2 show [n]", "--format", "csv"});
    EXPECT_EQ(head.exit_code, 0) << lie.what << ": " << head.err;
  }
}

}  // namespace
}  // namespace zeq
