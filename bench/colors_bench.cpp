// Colour rules over the events rows: a ten-rule sheet compiled once and
// evaluated for every cell of each of the million rows, as an exporter
// colours a table. Printed as time per rule and row, all six cells of the
// row included (goal: 100 ns at most), per cell, and per rule and cell;
// nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "events_data.h"
#include "zeq.h"

namespace {

constexpr uint64_t kRows = 1000000;
constexpr int kColumns = 6;
constexpr int kRules = 10;

const char* const kSheet =
    "red: amount > 900\n"
    "green.2: amount between 100 and 200\n"
    "text blue: kind = \"KIND_7\"\n"
    "yellow row: user_id < 100\n"
    "red.4: ts < 2024-02-01\n"
    "blue col[note id]\n"
    "green: kind like \"%_9%\"\n"
    "text red row: note = \"note 999\"\n"
    "none: amount is empty\n"
    "yellow.3: ts >= today - 30d\n";

struct EventCells {
  std::vector<std::string> kinds;
  std::vector<std::string> notes;
  std::vector<ColorCell> cells;  // kRows rows of kColumns
};

const EventCells& events() {
  static const EventCells data = [] {
    EventCells d;
    for (uint32_t k = 0; k < 100; ++k) d.kinds.push_back(zeq_bench::kind_text(k));
    for (uint32_t n = 0; n < 1000; ++n) d.notes.push_back(zeq_bench::note_text(n));
    d.cells.reserve(kRows * kColumns);
    for (uint64_t i = 0; i < kRows; ++i) {
      const zeq_bench::Event e = zeq_bench::event_of(i);
      d.cells.push_back(ColorCell{"id", COL_CELL_NUMBER, static_cast<double>(e.id), nullptr});
      d.cells.push_back(ColorCell{"ts", COL_CELL_DATE, static_cast<double>(e.day), nullptr});
      d.cells.push_back(ColorCell{"user_id", COL_CELL_NUMBER, static_cast<double>(e.user), nullptr});
      d.cells.push_back(ColorCell{"kind", COL_CELL_TEXT, 0, d.kinds[e.kind].c_str()});
      d.cells.push_back(ColorCell{"amount", COL_CELL_NUMBER, static_cast<double>(e.cents) / 100, nullptr});
      d.cells.push_back(ColorCell{"note", COL_CELL_TEXT, 0, d.notes[e.note].c_str()});
    }
    return d;
  }();
  return data;
}

void BM_ColorRulesOverEvents(benchmark::State& state) {
  const EventCells& data = events();
  CompiledColorRules* rules = col_compile(kSheet, static_cast<int32_t>(std::char_traits<char>::length(kSheet)));
  col_set_today(rules, zeq::julian_day_of(2024, 12, 1));
  uint64_t row = 0;
  int64_t coloured = 0;
  for (auto _ : state) {
    const ColorCell* cells = data.cells.data() + row * kColumns;
    for (int32_t c = 0; c < kColumns; ++c) {
      int32_t tc = 0, tl = 0, fc = 0, fl = 0;
      col_eval_cell2(rules, cells[c].name, c, cells, nullptr, nullptr, kColumns, &tc, &tl, &fc, &fl);
      coloured += fc + tc;
    }
    if (++row == kRows) row = 0;
  }
  benchmark::DoNotOptimize(coloured);
  col_compiled_free(rules);
  state.counters["per_rule_and_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_cell"] = benchmark::Counter(static_cast<double>(state.iterations()) * kColumns,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_rule_and_cell"] = benchmark::Counter(static_cast<double>(state.iterations()) * kColumns * kRules,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ColorRulesOverEvents)->Iterations(kRows);

void BM_CompileSheet(benchmark::State& state) {
  const auto length = static_cast<int32_t>(std::char_traits<char>::length(kSheet));
  for (auto _ : state) {
    CompiledColorRules* rules = col_compile(kSheet, length);
    benchmark::DoNotOptimize(rules);
    col_compiled_free(rules);
  }
}
BENCHMARK(BM_CompileSheet);

}  // namespace
