// Faults in the bodies of into, table/copy, table/fill, insert with link
// values, the links exports, and table/rename and table/drop (with its
// cascade over the links that point at the table): every allocation refused in turn, then every
// file write and every sync failed in turn, outside a batch and inside one.
// A failure answers a negative code and leaves no bytes behind; the database
// then reads as before through the same handle and after a reopen, or, for a
// fault the commit survived or met after its commit point, with the
// statement whole: never a half-made table or half of the pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/memory.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "link_support.h"
#include "platform/file.h"
#include "schema/schema.h"
#include "storage/file_test_support.h"
#include "systables/system_cells.h"
#include "table/refusal_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

int32_t run(ZeqDb* db, const std::string& text, std::string* out = nullptr) {
  std::string buffer(out != nullptr ? 65536 : 0, '\0');
  const int32_t r = dsl_exec_worker(handle_of(db), text.data(), static_cast<int32_t>(text.size()),
                                    out != nullptr ? buffer.data() : nullptr, out != nullptr ? 65536 : 0,
                                    out != nullptr ? 1 : 0);
  if (out != nullptr) *out = buffer.c_str();
  return r;
}

// Everything a failed statement could leave half done, as one text: every
// table's record and columns, its row-map length and live rows (junction and
// system tables too: pairs, captions, colours, marks), the rows of the
// ordinary tables as a query shows them and the targets of every link.
std::string snapshot(ZeqDb* db) {
  DatabaseHandle* h = handle_of(db);
  struct Link {
    std::string table, column;
    uint64_t rows;
  };
  std::vector<std::string> ordinary;
  std::vector<Link> links;
  std::string s;
  const Schema& schema = h->database.schema;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    const std::string name(t.name, strnlen(t.name, sizeof t.name));
    s += name + " kind " + std::to_string(t.kind) + " rule " + std::to_string(t.id_rule) + " next " +
         std::to_string(t.next_id) + " group " + std::to_string(t.unique_group) + " [";
    for (uint16_t c = 0; c < t.column_count; ++c) {
      const ColumnRecord& col = t.columns[c];
      s += std::string(col.name, strnlen(col.name, sizeof col.name)) + ":" + std::to_string(col.type) + "/" +
           std::to_string(col.link_target) + "/" + std::to_string(col.max_links) + "/" + std::to_string(col.flags) +
           " ";
      if (t.kind == kTableKindOrdinary && col.type == code_of(ColumnType::link)) {
        links.push_back({name, std::string(col.name, strnlen(col.name, sizeof col.name)), t.rowmap_length});
      }
    }
    Outcome<TableRowMap*> map = database_rowmap(h->database, t.id);
    const uint64_t live = map.status.ok() ? rowmap_live_count(*map.value) : 0;
    s += "] live " +
         (map.status.ok() ? std::to_string(live) : "error " + std::to_string(static_cast<int>(map.status.code)));
    // An empty table's length reads 1 when opened and 0 after a rollback;
    // with no rows it hands out nothing either way.
    if (live > 0) s += " length " + std::to_string(t.rowmap_length);
    s += "\n";
    if (t.kind == kTableKindOrdinary) ordinary.push_back(name);
  }
  for (const std::string& name : ordinary) {
    std::string out;
    s += name + ": " + std::to_string(run(db, "from " + name, &out)) + "\n" + out + "\n";
  }
  for (const Link& l : links) {
    s += l.table + "." + l.column + ":";
    for (uint64_t r = 0; r < l.rows; ++r) {
      uint64_t ids[64];
      const int32_t n = zeq_get_links(db, l.table.c_str(), l.column.c_str(), static_cast<int64_t>(r), ids, 64);
      if (n == 0) continue;
      s += " " + std::to_string(r) + "->";
      if (n < 0) s += "error " + std::to_string(n);
      for (int32_t k = 0; k < n; ++k) s += std::to_string(ids[k]) + ",";
    }
    s += "\n";
  }
  return s;
}

// The lines of `seen` that `expected` lacks, and the other way round.
std::string line_diff(const std::string& seen, const std::string& expected) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = lines(seen), b = lines(expected);
  std::string d;
  for (const std::string& l : a) {
    if (std::find(b.begin(), b.end(), l) == b.end()) d += "+ " + l + "\n";
  }
  for (const std::string& l : b) {
    if (std::find(a.begin(), a.end(), l) == a.end()) d += "- " + l + "\n";
  }
  return d;
}

#define EXPECT_STATE(seen, expected) EXPECT_TRUE((seen) == (expected)) << line_diff(seen, expected)

// tag <- people.tag_link (at most two a row), tag <- roster.tag_link, tag
// <- duo.first_link and duo.second_link, and node.peer_link pointing at node
// itself; people has a caption, a colour
// sheet, an index mark and a unique group over name and tkey.
class Fixture {
 public:
  Fixture() {
    ZeqDb* db = zeq_create(pristine_.c_str());
    EXPECT_NE(db, nullptr);
    const char* statements[] = {
        "table/create tag [id: number label: text key: text]",
        "table/create people [name: text tkey: text tag_link: link tag [max-links: 2]]",
        "table/create roster [name: text tag_link: link tag]",
        "table/create node [id: number name: text]",
        // table/drop-cascade tag rewrites duo's pages: a link follows first_link.
        "table/create duo [n: number first_link: link tag second_link: link tag]",
        "insert tag [[id: 1 label: \"Red\" key: \"red\"] [id: 2 label: \"Blue\" key: \"blue\"] "
        "[id: 3 label: \"Green\" key: \"green\"] [id: 4 label: \"Gray\" key: \"gray\"]]",
        "insert people [[name: \"p0\" tkey: \"red\" tag_link: 1] [name: \"p1\" tkey: \"blue\"] "
        "[name: \"p2\" tkey: \"red\" tag_link: [2 3]] [name: \"p3\" tkey: \"gray\"] [name: \"p4\" tkey: \"pink\"]]",
        "insert roster [[name: \"r0\" tag_link: 4]]",
        "insert duo [[n: 1 first_link: 1 second_link: [2 3]] [n: 2 second_link: 4]]",
        "index/create people [name: equal]",
    };
    for (const char* text : statements) EXPECT_GE(run(db, text), 0) << text << ": " << zeq_last_error_message(db);
    linktest::add_self_link(db);
    EXPECT_EQ(run(db, "insert node [[id: 1 name: \"a\" peer_link: 2] [id: 2 name: \"b\" peer_link: [1 2]]]"), 2)
        << zeq_last_error_message(db);
    EXPECT_EQ(zeq_captions_set(db, "people", "name", "Full name"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(zeq_colors_set_sheet(db, "people", "red row: name = \"p1\"", 20), 0) << zeq_last_error_message(db);
    const char* group[] = {"name", "tkey"};
    EXPECT_EQ(zeq_set_unique_group(db, "people", group, 2), 0) << zeq_last_error_message(db);
    zeq_close(db);
    ZeqDb* again = fresh();
    before_ = snapshot(again);
    zeq_close(again);
  }

  // A handle on a new copy of the fixture.
  ZeqDb* fresh() const {
    std::filesystem::copy_file(pristine_, work_, std::filesystem::copy_options::overwrite_existing);
    ZeqDb* db = zeq_open(work_.c_str());
    EXPECT_NE(db, nullptr);
    return db;
  }
  ZeqDb* reopen() const {
    ZeqDb* db = zeq_open(work_.c_str());
    EXPECT_NE(db, nullptr);
    return db;
  }
  const std::string& before() const { return before_; }

 private:
  ScratchDir dir_;
  std::string pristine_ = dir_.file("pristine.zeq");
  std::string work_ = dir_.file("work.zeq");
  std::string before_;
};

// A write the batch holds before the body runs, so that a failure must roll
// back more than the body's own work.
constexpr const char* kPriorWrite = "insert tag [id: 50 label: \"prior\" key: \"prior\"]";

// A write after a failure, into a table that every body leaves in place.
constexpr const char* kProbeWrite = "insert roster [name: \"w\"]";

struct Body {
  const char* name;
  std::function<int32_t(ZeqDb*)> op;
  bool in_batch;       // the body may also run inside an explicit batch
  bool writes = true;  // false: a dry run, which outside a batch writes nothing
  // 0: every allocation refused in turn; else a refusal at least this many
  // bytes past the last, for a statement of a thousand rows.
  uint64_t refusal_step = 0;
  // false: every write is the commit's and nothing grows after one (a pair
  // removed in the batch), so the sweep after each write refuses nothing.
  bool allocates_after_write = true;
};

// each_refusal_around, with the limit of each run at least `step` bytes
// above the last run's until it nears the peak of the whole call: the last
// chunk and the deferred links, met at the highest use, are refused
// allocation by allocation.
template <class Setup, class Op, class Teardown, class Check>
uint32_t each_refusal_stepped(Setup&& setup, Op&& op, Teardown&& teardown, Check&& check, uint64_t step) {
  refusal::Sweep how;
  how.step = step;
  return refusal::each_refusal_swept(setup, op, teardown, check, how);
}

ZeqLinkFillSummary g_summary;

std::string chunked_self_links() {
  // 1,030 rows: the first rows link to the last ones, which only the second
  // chunk of 1,024 rows gives, so their pairs wait for it.
  std::string text = "insert node [\n";
  for (int i = 1; i <= 1030; ++i) {
    text += "[id: " + std::to_string(100 + i);
    if (i <= 2) text += " peer_link: [" + std::to_string(1130 - i) + " 1]";
    text += "]\n";
  }
  return text + "]";
}

std::vector<Body> bodies() {
  // A buffer takes what the statement writes out (a fill's summary); no preview.
  auto statement = [](std::string text) {
    return [text](ZeqDb* db) {
      char out[4096];
      return dsl_exec_worker(handle_of(db), text.data(), static_cast<int32_t>(text.size()), out, sizeof out, 0);
    };
  };
  const char* group[] = {"label", "key"};
  return {
      {"into a new table", statement("into crew from people"), true},
      {"into an existing table", statement("into roster from people where [tkey = \"red\"]"), true},
      {"into a new table from a self-linked one", statement("into twin from node"), true},
      {"table/copy", statement("table/copy people crew"), true},
      {"table/fill", statement("table/fill people.tag_link [by: tkey = key]"), false},
      {"table/fill clear", statement("table/fill people.tag_link [by: tkey = key clear]"), false},
      {"table/fill dry", statement("table/fill people.tag_link [by: tkey = key dry]"), true, false},
      {"insert with link values",
       statement("insert people [[name: \"n1\" tkey: \"x\" tag_link: [1 3]] [name: \"n2\" tag_link: 2]]"), true},
      {"insert with self-links",
       statement("insert node [[id: 10 peer_link: [11 1]] [id: 11 name: \"later\" peer_link: 10]]"), true},
      {"insert with self-links across chunks", statement(chunked_self_links()), true, true, 16 * 1024},
      {"zeq_add_link", [](ZeqDb* db) { return zeq_add_link(db, "people", "tag_link", 1, 3); }, true},
      {"zeq_remove_link", [](ZeqDb* db) { return zeq_remove_link(db, "people", "tag_link", 2, 1); }, true, true, 0,
       false},
      {"zeq_link_fill", [](ZeqDb* db) { return zeq_link_fill(db, "people", "tag_link", "tkey", "key", 0, &g_summary); },
       false},
      {"zeq_link_fill clear",
       [](ZeqDb* db) { return zeq_link_fill(db, "people", "tag_link", "tkey", "key", 2, &g_summary); }, false},
      {"zeq_link_fill dry",
       [](ZeqDb* db) { return zeq_link_fill(db, "people", "tag_link", "tkey", "key", 1, &g_summary); }, true, false},
      {"zeq_set_unique_group", [group](ZeqDb* db) { return zeq_set_unique_group(db, "tag", group, 2); }, true},
      {"zeq_clear_unique_group", [](ZeqDb* db) { return zeq_clear_unique_group(db, "people"); }, true},
      {"table/rename", statement("table/rename people crew"), true},
      {"table/drop", statement("table/drop people"), true},
      // Writes no page before its commit: the system tables hold no row of node.
      {"table/drop of a self-linked table", statement("table/drop node"), true, true, 0, false},
      {"table/drop-cascade", statement("table/drop-cascade tag"), true},
  };
}

// The state after the body ran whole (in a batch: after the prior write and
// the body, committed).
std::string state_after(const Fixture& f, const Body& b, bool batch) {
  ZeqDb* db = f.fresh();
  if (batch) {
    EXPECT_EQ(zeq_batch_begin(db), 0);
    EXPECT_EQ(run(db, kPriorWrite), 1) << zeq_last_error_message(db);
  }
  const int32_t r = b.op(db);
  EXPECT_GE(r, 0) << b.name << ": " << zeq_last_error_message(db);
  if (batch) {
    EXPECT_EQ(zeq_commit(db), 0) << b.name << ": " << zeq_last_error_message(db);
  }
  zeq_close(db);
  ZeqDb* again = f.reopen();
  std::string s = snapshot(again);
  zeq_close(again);
  return s;
}

void warm_up(const Fixture& f, const Body& b) {
  // Buffers the process keeps once a commit used them are in place before
  // the first measured run.
  (void)state_after(f, b, false);
  if (b.in_batch) (void)state_after(f, b, true);
}

// The batch's earlier write alone, committed.
std::string state_with_prior(const Fixture& f) {
  ZeqDb* db = f.fresh();
  EXPECT_EQ(zeq_batch_begin(db), 0);
  EXPECT_EQ(run(db, kPriorWrite), 1) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  std::string s = snapshot(db);
  zeq_close(db);
  return s;
}

// The state without the tables' next automatic ids.
std::string without_next_ids(const std::string& state) {
  static const std::regex next(" next [0-9]+ ");
  return std::regex_replace(state, next, " ");
}

// After a failed call inside a batch: a batch the failure aborted refuses to
// commit and is rolled back; one it left open commits only its earlier
// write, the failed call having left nothing: no row, pair or table, though
// a row refused after its id was given may have moved the table's next id
// on, as a sequence does. Answers the state to expect, next ids left out
// when the batch committed.
std::string settle_failed_batch(ZeqDb* db, bool batch, const std::string& before, const std::string& prior,
                                const std::string& where, bool* committed) {
  *committed = false;
  if (!batch) return before;
  if (zeq_commit(db) == 0) {
    *committed = true;
    return without_next_ids(prior);
  }
  EXPECT_EQ(zeq_rollback(db), 0) << where;
  return before;
}

std::string seen_state(ZeqDb* db, bool committed) {
  const std::string s = snapshot(db);
  return committed ? without_next_ids(s) : s;
}

void each_refusal(const Fixture& f, const Body& b, bool batch) {
  const std::string where = std::string(b.name) + (batch ? " in a batch" : "");
  const std::string prior = batch ? state_with_prior(f) : std::string();
  const std::string after = state_after(f, b, batch);
  ZeqDb* db = nullptr;
  int32_t result = 0;
  std::string message;
  auto setup = [&] {
    db = f.fresh();
    if (batch) {
      EXPECT_EQ(zeq_batch_begin(db), 0);
      EXPECT_EQ(run(db, kPriorWrite), 1);
    }
  };
  auto op = [&] {
    result = b.op(db);
    return result;
  };
  auto teardown = [&] {
    if (result >= 0) {
      // A refusal the call could do without (a cache, a lease note): the
      // work is whole. Inside a batch a refused copy of a catalog page is
      // answered by the commit instead, which then saves nothing.
      const std::string* expected = &after;
      if (batch) {
        const int32_t committed = zeq_commit(db);
        if (committed != 0) {
          EXPECT_EQ(committed, -static_cast<int32_t>(ErrorCode::out_of_memory))
              << where << ": " << zeq_last_error_message(db);
          EXPECT_EQ(zeq_rollback(db), 0) << where;
          expected = &f.before();
        }
      }
      zeq_close(db);
      ZeqDb* again = f.reopen();
      EXPECT_STATE(snapshot(again), *expected) << where << ": a call that succeeded";
      zeq_close(again);
      return;
    }
    message = zeq_last_error_message(db);
    EXPECT_EQ(zeq_last_error(db), -result) << where;
    bool committed = false;
    const std::string expected = settle_failed_batch(db, batch, f.before(), prior, where, &committed);
    EXPECT_EQ(handle_of(db)->write.txn.open, 0) << where;
    EXPECT_STATE(seen_state(db, committed), expected) << where << ": " << message;
    zeq_close(db);
    ZeqDb* again = f.reopen();
    EXPECT_STATE(seen_state(again, committed), expected) << where << ": after a reopen";
    zeq_close(again);
  };
  auto check = [&](int32_t code, uint32_t n) {
    if (code < 0) {
      EXPECT_EQ(code, -static_cast<int32_t>(ErrorCode::out_of_memory)) << where << " run " << n << ": " << message;
    }
  };
  const uint32_t runs = b.refusal_step != 0 ? each_refusal_stepped(setup, op, teardown, check, b.refusal_step)
                                            : refusal::each_refusal_around(setup, op, teardown, check);
  EXPECT_GT(runs, 0u) << where;
}

void each_file_fault(const Fixture& f, const Body& b, bool batch, bool sync) {
  const std::string after = state_after(f, b, batch);
  const std::string prior = batch ? state_with_prior(f) : std::string();
  uint32_t faults = 0;
  for (uint32_t ordinal = 1;; ++ordinal) {
    const std::string where = std::string(b.name) + (batch ? " in a batch" : "") + (sync ? ": sync " : ": write ") +
                              std::to_string(ordinal);
    ASSERT_LT(ordinal, 400u) << where << ": the writes never ended";
    ZeqDb* db = f.fresh();
    if (batch) {
      ASSERT_EQ(zeq_batch_begin(db), 0);
      ASSERT_EQ(run(db, kPriorWrite), 1);
    }
    platform::FileFaultPlan plan;
    (sync ? plan.fail_sync : plan.fail_write) = ordinal;
    platform::file_fault_install(plan);
    const int32_t r = b.op(db);
    const bool tripped = platform::file_fault_counters().tripped;
    platform::file_fault_clear();
    if (!tripped || r >= 0) {
      // No fault, or one the call survived: the work is whole and durable.
      EXPECT_GE(r, 0) << where << ": " << zeq_last_error_message(db);
      if (batch) {
        EXPECT_EQ(zeq_commit(db), 0) << where << ": " << zeq_last_error_message(db);
      }
      zeq_close(db);
      ZeqDb* again = f.reopen();
      EXPECT_STATE(snapshot(again), after) << where;
      zeq_close(again);
      if (!tripped) break;
      continue;
    }
    ++faults;
    const std::string message = zeq_last_error_message(db);
    EXPECT_EQ(zeq_last_error(db), -r) << where << ": " << message;
    bool committed = false;
    const std::string expected = settle_failed_batch(db, batch, f.before(), prior, where, &committed);
    EXPECT_EQ(handle_of(db)->write.txn.open, 0) << where;
    const std::string seen = seen_state(db, committed);
    if (batch) {
      EXPECT_STATE(seen, expected) << where << ": " << message;
    } else {
      EXPECT_TRUE(seen == f.before() || seen == after) << where << ": " << message << "\n"
                                                       << line_diff(seen, f.before());
    }
    zeq_close(db);
    ZeqDb* again = f.reopen();
    ASSERT_NE(again, nullptr) << where;
    const std::string reopened = seen_state(again, committed);
    if (batch) {
      EXPECT_STATE(reopened, expected) << where << ": after a reopen";
    } else {
      EXPECT_TRUE(reopened == f.before() || reopened == after) << where << ": after a reopen\n"
                                                               << line_diff(reopened, f.before());
    }
    EXPECT_EQ(run(again, kProbeWrite), 1) << where << ": " << zeq_last_error_message(again);
    zeq_close(again);
  }
  // A batch syncs nothing before its commit.
  if (b.writes && !batch) {
    EXPECT_GT(faults, 0u) << b.name;
  }
}

// Not a fault of the file: a new table's first row refused inside a batch
// whose earlier insert already marked the schema changed. The table is made
// before the row is met, so the batch must not commit it.
TEST(BodyFaultsLinks, IntoRefusedAtItsFirstRowInABatchLeavesNoTable) {
  const Fixture f;
  ZeqDb* db = f.fresh();
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(run(db, kPriorWrite), 1) << zeq_last_error_message(db);
  EXPECT_EQ(run(db, "into fresh from tag show [id: id * 1e17 label: label]"), -11401) << zeq_last_error_message(db);
  EXPECT_NE(zeq_commit(db), 0) << "the batch holds half of a statement";
  EXPECT_EQ(zeq_rollback(db), 0);
  EXPECT_STATE(snapshot(db), f.before());
  zeq_close(db);
}

// A dry fill reads the target's keys from the file: a key the batch has
// written and not yet put out must be met all the same.
TEST(BodyFaultsLinks, DryFillInABatchSeesTheBatchsRows) {
  const Fixture f;
  ZeqDb* db = f.fresh();
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(run(db, "insert tag [id: 5 label: \"Pink\" key: \"pink\"]"), 1) << zeq_last_error_message(db);
  ZeqLinkFillSummary summary{};
  ASSERT_EQ(zeq_link_fill(db, "people", "tag_link", "tkey", "key", 1, &summary), 0) << zeq_last_error_message(db);
  EXPECT_EQ(summary.scanned, 5);
  EXPECT_EQ(summary.unmatched, 0) << "p4's key is the batch's new tag";
  EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
}

// A row that opens a new page of a batch charges the page once; closing
// the handle gives every byte back.
TEST(BodyFaultsLinks, ABatchPageIsChargedOnce) {
  const Fixture f;
  auto insert_new_table_row = [&] {
    ZeqDb* db = f.fresh();
    EXPECT_EQ(zeq_batch_begin(db), 0);
    EXPECT_EQ(run(db, "table/create extra [name: text]"), 0) << zeq_last_error_message(db);
    EXPECT_EQ(run(db, "insert extra [name: \"r1\"]"), 1) << zeq_last_error_message(db);
    EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    zeq_close(db);
  };
  insert_new_table_row();
  const uint64_t start = memory_budget().in_use.load();
  insert_new_table_row();
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

// The limit counts from the peak, so an allocation made below the peak a
// call reached earlier (the deferred links after the first chunk's rows were
// freed, the pairs after the rows) is never the one refused. This sweep arms
// the limit at the bytes in use when the k-th write leaves, for every k: the
// next allocation that grows the use after it is refused.
struct WriteArm {
  uint32_t at = 0;
  uint32_t seen = 0;
  bool armed = false;
};

void arm_at_write(void* user, int, uint64_t, const void*, uint64_t) {
  auto* arm = static_cast<WriteArm*>(user);
  if (++arm->seen != arm->at) return;
  arm->armed = true;
  refusal::g_seen = refusal::Seen{};
  memory_budget().notify_second.store(0);
  set_memory_limit(memory_budget().in_use.load());
}

void each_refusal_after_a_write(const Fixture& f, const Body& b, bool batch) {
  const std::string after = state_after(f, b, batch);
  const std::string prior = batch ? state_with_prior(f) : std::string();
  MemoryBudget& budget = memory_budget();
  const uint64_t saved_limit = budget.limit.load();
  OverBudgetHook saved_hook = budget.over_budget_hook.exchange(&refusal::record);
  refusal::ColdPageCache cold;
  uint32_t refused = 0;
  for (uint32_t k = 1;; ++k) {
    const std::string where = std::string(b.name) + (batch ? " in a batch" : "") + ": after write " + std::to_string(k);
    ASSERT_LT(k, 400u) << where << ": the writes never ended";
    const uint64_t outer = budget.in_use.load();
    ZeqDb* db = f.fresh();
    if (batch) {
      ASSERT_EQ(zeq_batch_begin(db), 0);
      ASSERT_EQ(run(db, kPriorWrite), 1);
    }
    WriteArm arm;
    arm.at = k;
    platform::FileFaultPlan plan;
    plan.observer = &arm;
    plan.before_write = &arm_at_write;
    platform::file_fault_install(plan);
    const int32_t r = b.op(db);
    platform::file_fault_clear();
    set_memory_limit(saved_limit);
    const bool hit = arm.armed && refusal::g_seen.refused;
    const std::string message = zeq_last_error_message(db);
    if (r >= 0) {
      if (batch) {
        const int32_t committed = zeq_commit(db);
        EXPECT_TRUE(committed == 0 || committed == -static_cast<int32_t>(ErrorCode::out_of_memory))
            << where << ": " << zeq_last_error_message(db);
        if (committed != 0) {
          EXPECT_EQ(zeq_rollback(db), 0) << where;
        }
      }
      zeq_close(db);
      ZeqDb* again = f.reopen();
      const std::string seen = snapshot(again);
      EXPECT_TRUE(seen == after || (batch && seen == f.before())) << where << "\n" << line_diff(seen, after);
      zeq_close(again);
    } else {
      ++refused;
      EXPECT_TRUE(hit) << where << ": " << message;
      EXPECT_EQ(r, -static_cast<int32_t>(ErrorCode::out_of_memory)) << where << ": " << message;
      bool committed = false;
      const std::string expected = settle_failed_batch(db, batch, f.before(), prior, where, &committed);
      const std::string seen = seen_state(db, committed);
      EXPECT_TRUE(seen == expected || (!batch && seen == after)) << where << ": " << message << "\n"
                                                                 << line_diff(seen, expected);
      zeq_close(db);
      ZeqDb* again = f.reopen();
      const std::string reopened = seen_state(again, committed);
      EXPECT_TRUE(reopened == expected || (!batch && reopened == after)) << where << ": after a reopen\n"
                                                                         << line_diff(reopened, expected);
      EXPECT_EQ(run(again, kProbeWrite), 1) << where << ": " << zeq_last_error_message(again);
      zeq_close(again);
    }
    EXPECT_EQ(budget.in_use.load(), outer) << where << ": bytes left behind";
    if (!arm.armed) break;
  }
  budget.over_budget_hook.store(saved_hook);
  budget.notify_second.store(0);
  if (b.writes && b.allocates_after_write && !batch) {
    EXPECT_GT(refused, 0u) << b.name;
  }
}

class BodyFaults : public ::testing::TestWithParam<size_t> {};

// Near the limit the budget would raise pressure, and the relief would free
// the process's scratch buffers in the middle of a measured run.
class NoPressure {
 public:
  NoPressure() : saved_(zeq_set_memory_soft_threshold(0)) {}
  ~NoPressure() { zeq_set_memory_soft_threshold(saved_); }

 private:
  uint32_t saved_;
};

TEST_P(BodyFaults, EveryRefusedAllocation) {
  const NoPressure no_pressure;
  const Fixture f;
  const Body b = bodies()[GetParam()];
  warm_up(f, b);
  const uint64_t start = memory_budget().in_use.load();
  each_refusal(f, b, false);
  if (b.in_batch) each_refusal(f, b, true);
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

TEST_P(BodyFaults, EveryFailedWriteAndSync) {
  const Fixture f;
  const Body b = bodies()[GetParam()];
  for (const bool sync : {false, true}) {
    each_file_fault(f, b, false, sync);
    if (b.in_batch) each_file_fault(f, b, true, sync);
  }
}

TEST_P(BodyFaults, RefusedAllocationAfterEachWrite) {
  const NoPressure no_pressure;
  const Fixture f;
  const Body b = bodies()[GetParam()];
  warm_up(f, b);
  each_refusal_after_a_write(f, b, false);
  if (b.in_batch) each_refusal_after_a_write(f, b, true);
}

std::string body_name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = bodies()[info.param].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Links, BodyFaults, ::testing::Range<size_t>(0, bodies().size()), body_name);

}  // namespace
}  // namespace zeq
