// A where over one equality, beside the SQLite library: a table of 200,000
// rows (id, score 0..999, tag one of 50 texts) built once through the
// exported statements. ZeqEqualScan: from item where [score = n] with the
// default index manager, which reads the whole table. ZeqEqualHostMap: the
// same with a host's index manager serving the equality from its own map of
// score to row numbers (about 200 rows a value). SqliteEqualIndexed: SELECT
// id FROM item WHERE score = ? with an index on score. Every case pulls its
// rows, the value changing each iteration: zeq through a result cursor over
// a statement parsed each time, SQLite through one prepared statement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr int kRows = 200000;
constexpr int kScores = 1000;
constexpr int kChunk = 500;

int score_of(int i) { return static_cast<int>((uint64_t{static_cast<uint64_t>(i)} * 7919) % kScores); }

struct Items {
  ZeqDb* db = nullptr;
  std::unordered_map<int, std::vector<uint64_t>> by_score;  // row numbers, ascending
};

Items& items() {
  static Items z;
  static bool built = false;
  if (built) return z;
  built = true;
  const std::string path = zeq_bench::scratch_path("items.zeq");
  std::remove(path.c_str());
  z.db = zeq_create(path.c_str());
  if (z.db == nullptr || zeq_dsl_exec(z.db, "table/create item [id: number score: number tag: text]", -1) < 0) {
    z.db = nullptr;
    return z;
  }
  for (int first = 1; first <= kRows; first += kChunk) {
    std::string text = "insert item [";
    for (int i = first; i < first + kChunk && i <= kRows; ++i) {
      text += "[id: " + std::to_string(i) + " score: " + std::to_string(score_of(i)) + " tag: \"t" +
              std::to_string(i % 50) + "\"] ";
    }
    text += "]";
    if (zeq_dsl_exec(z.db, text.c_str(), -1) < 0) {
      z.db = nullptr;
      return z;
    }
  }
  for (uint64_t r = 0; zeq_read_row(z.db, "item", r) == 0; ++r) {
    double score = 0;
    int32_t state = 0;
    if (zeq_get_number(z.db, 1, &score, &state) >= 0 && state == 0) {
      z.by_score[static_cast<int>(score)].push_back(r);
    }
  }
  return z;
}

struct MapStream {
  const std::vector<uint64_t>* ids = nullptr;
  size_t next = 0;
};

ZeqIndexManager map_manager(Items* z) {
  ZeqIndexManager m{};
  m.user = z;
  m.can_use = [](void*, uint16_t, uint16_t column, uint32_t kind) {
    return column == 1 && kind == ZEQ_INDEX_TEST_COMPARE;
  };
  m.seek_equal = [](ZeqRowStream* out, void* user, uint16_t, uint16_t, const ZeqValue* v, uint64_t) {
    if (v->kind != 2) return;
    const Items& items = *static_cast<Items*>(user);
    const auto it = items.by_score.find(static_cast<int>(zeq_decimal64_to_double(v->payload)));
    static const std::vector<uint64_t> none;
    out->state = new MapStream{it == items.by_score.end() ? &none : &it->second, 0};
    out->next = [](void* state, ZeqRowContext*, uint64_t* row) {
      MapStream& s = *static_cast<MapStream*>(state);
      if (s.next == s.ids->size()) return false;
      *row = (*s.ids)[s.next++];
      return true;
    };
    out->close = [](void* state) { delete static_cast<MapStream*>(state); };
  };
  return m;
}

int64_t drain(ZeqDb* db, int score) {
  const std::string text = "from item where [score = " + std::to_string(score) + "] show [id]";
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  if (r == nullptr) return -1;
  int64_t n = 0;
  while (zeq_result_next(r) == 1) ++n;
  zeq_result_close(r);
  return n;
}

void run_zeq(benchmark::State& state, bool host_map) {
  Items& z = items();
  if (z.db == nullptr) {
    state.SkipWithError("the item table could not be built");
    return;
  }
  ZeqIndexManager m = map_manager(&z);
  zeq_set_index_manager(z.db, host_map ? &m : nullptr);
  int score = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    const int64_t n = drain(z.db, score);
    if (n < 0) {
      state.SkipWithError("the query failed");
      break;
    }
    rows += n;
    score = (score + 37) % kScores;
  }
  zeq_set_index_manager(z.db, nullptr);
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}

void ZeqEqualScan(benchmark::State& state) { run_zeq(state, false); }
void ZeqEqualHostMap(benchmark::State& state) { run_zeq(state, true); }
BENCHMARK(ZeqEqualScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqEqualHostMap)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteEqualIndexed(benchmark::State& state) {
  static sqlite3* db = nullptr;
  if (db == nullptr) {
    const std::string path = zeq_bench::scratch_path("items.sqlite");
    std::remove(path.c_str());
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE item (id INTEGER PRIMARY KEY, score INTEGER, tag TEXT)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 1; i <= kRows; ++i) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "t%d", i % 50);  // GCC 12 misreads "t" + to_string here
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, score_of(i));
      sqlite3_bind_text(insert, 3, tag, -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE INDEX item_score ON item (score)", nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM item WHERE score = ?", -1, &select, nullptr);
  int score = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, score);
    while (sqlite3_step(select) == SQLITE_ROW) ++rows;
    sqlite3_reset(select);
    score = (score + 37) % kScores;
  }
  sqlite3_finalize(select);
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SqliteEqualIndexed)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
