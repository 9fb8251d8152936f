/*
 * Holds two constant word lists and a lookup for each. The completion list is put together at
 * compile time by gather_words from the words written out here, the built-ins that have a
 * description and the aggregates; a static assertion ties its length to the count in the header.
 * The grammar terminals are a separate sorted list, searched by halving. Neither list feeds the
 * other, so a new word has to be entered in each one it belongs to: fixed_role never takes a word
 * missing from the terminals for a keyword, whatever the completion list says.
 */
#include "lang/tools/vocabulary.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/builtin_table.h"

namespace zeq {

namespace {
// K and F are the CompletionKind values as plain integers, since CompletionWord::kind is a
// uint32_t; they have to change together with that enum.
constexpr uint32_t K = 0;  // keyword
constexpr uint32_t F = 1;  // function

// The words besides the built-ins and aggregates, which their tables describe.
constexpr CompletionWord kOwnWords[] = {
    {"from", "source table", K, nullptr},
    {"diff", "source: the differences of two row sets \xE2\x80\x94 diff a b [key]", K, nullptr},
    {"precision", "diff: how far two numbers may differ and still match", K, nullptr},
    {"table", "DDL: /create /extend /remove /rename /drop /drop-cascade /copy /fill /list /all /system /info", K,
     "table/"},
    {"drop-cascade", "table: drop the table and the links that point to it", K, nullptr},
    {"database", "database/zone [\"+03:00\"] | /zone-keep | /zone-shift: the database's time zone", K, "database/"},
    {"zone", "database: set the time zone", K, nullptr},
    {"zone-keep", "database: set the time zone, keep the stored instants", K, nullptr},
    {"zone-shift", "database: set the time zone, shift the stored wall times", K, nullptr},
    {"report", "stored reports: /create /drop /rename /list /info", K, "report/"},
    {"routine", "stored routines: /create /drop /rename /list /info", K, "routine/"},
    {"view", "stored queries: /create /extend /drop /rename /list /info", K, "view/"},
    {"watch", "observations: /create NAME [from t where [...]] [on: \xE2\x80\xA6 columns: \xE2\x80\xA6 limit: N] /drop /list",
     K, "watch/"},
    {"on", "watch: the kinds reported \xE2\x80\x94 on: inserted entered changed left deleted", K, "on:"},
    {"columns", "watch: the columns looked at \xE2\x80\x94 columns: a b", K, "columns:"},
    {"inserted", "watch kind: a row was inserted", K, nullptr},
    {"entered", "watch kind: a row came into the condition", K, nullptr},
    {"changed", "watch kind: a watched column changed", K, nullptr},
    {"left", "watch kind: a row went out of the condition", K, nullptr},
    {"deleted", "watch kind: a row was deleted", K, nullptr},
    {"insert", "add rows: insert t [name: value ...]", K, nullptr},
    {"where", "filter rows", K, nullptr},
    {"sort", "order rows", K, nullptr},
    {"take", "keep the first rows", K, nullptr},
    {"skip", "take: pass over rows first", K, nullptr},
    {"show", "choose and compute the columns shown", K, nullptr},
    {"with", "with/any | with/none | with/any-back | with/none-back: rows that have / lack a link", K, nullptr},
    {"follow", "go along a link to the rows it reaches", K, nullptr},
    {"attach", "add the columns of linked or matching rows", K, nullptr},
    {"group", "group rows by keys for reduce", K, nullptr},
    {"reduce", "aggregate rows", K, nullptr},
    {"pivot", "turn group keys into columns", K, nullptr},
    {"append", "add the rows of a sub-query", K, nullptr},
    {"by", "pivot: the key whose values become columns", K, nullptr},
    {"cols", "pivot: the columns made", K, nullptr},
    {"cell", "pivot: the value of each cell", K, nullptr},
    {"change", "update rows: change t [name: value] where [...]", K, nullptr},
    {"delete", "remove rows: delete t where [...]", K, nullptr},
    {"into", "write query results into a table", K, nullptr},
    {"and", nullptr, K, nullptr},
    {"or", nullptr, K, nullptr},
    {"not", nullptr, K, nullptr},
    {"between", "range test: x between a and b", K, nullptr},
    {"in", "membership: x in [a b c]", K, nullptr},
    {"true", "the value true", K, nullptr},
    {"false", nullptr, K, nullptr},
    {"none", "the missing value", K, nullptr},
    {"match", nullptr, K, nullptr},
    {"cases", nullptr, K, nullptr},
    {"then", nullptr, K, nullptr},
    {"else", nullptr, K, nullptr},
    {"either", nullptr, K, nullptr},
    {"choose", "the n-th of a list of values", K, nullptr},
    {"this", "the current row", K, nullptr},
    {"within", "geo: within a distance of a point", K, nullptr},
    {"near", "geo: near a point", K, nullptr},
    {"inside", "geo: inside an area", K, nullptr},
    {"contains", "whether a text holds a part", F, nullptr},
    {"like", "pattern match with % and _", F, nullptr},
    {"to-string", "convert to text", F, nullptr},
    {"to-number", "convert to a number", F, nullptr},
    {"to-bool", "convert to a bool", F, nullptr},
    {"to-date", "convert to a date", F, nullptr},
    {"to-datetime", "convert to a datetime", F, nullptr},
    {"is-none", "whether the value is missing", F, nullptr},
    {"is-empty", "whether the text is empty", F, nullptr},
    {"is-value", "whether a value is present", F, nullptr},
    {"is-blank", "whether missing or only blanks", F, nullptr},
    {"not-blank", "whether present and not only blanks", F, nullptr},
    {"now", "the current datetime", F, nullptr},
    {"today", "the current date", F, nullptr},
    {"yesterday", "the date before today", F, nullptr},
    {"prev", "the value of the row before", F, nullptr},
    {"next", "the value of the row after", F, nullptr},
    {"is-duplicate", "window: seen before in sort order", F, nullptr},
    {"join", "texts joined into one", F, nullptr},
    {"quartiles", "aggregate: the three quartiles", F, nullptr},
    {"nearest", "percentile: the nearest rank", K, nullptr},
    {"sample", "stddev, variance: of a sample", K, nullptr},
    {"population", "stddev, variance: of the population", K, nullptr},
    {"number", nullptr, K, nullptr},
    {"bool", nullptr, K, nullptr},
    {"text", nullptr, K, nullptr},
    {"date", nullptr, K, nullptr},
    {"time", nullptr, K, nullptr},
    {"datetime", nullptr, K, nullptr},
    {"geo-point", nullptr, K, nullptr},
    {"blob", nullptr, K, nullptr},
    {"link", "column type: a link to another table", K, nullptr},
    {"required", "column: a value is needed", K, nullptr},
    {"unique", "no two rows with the same value", K, nullptr},
    {"autoincrement", "id column: numbered automatically", K, nullptr},
    {"no-stats", "columns without statistics", K, nullptr},
    {"max-links", "link: the most links a row may hold", K, nullptr},
    {"computed", "column: computed from a formula", K, nullptr},
    {"index", "index marks: index/create index/drop", K, nullptr},
    {"equal", "index kind: equality", K, nullptr},
    {"range", "index kind: ranges", K, nullptr},
    {"fuzzy", "index kind: fuzzy text", K, nullptr},
    {"similar", "index kind: similar text", K, nullptr},
    {"terms", "index kind: words of a text", K, nullptr},
    {"vector", "column type and index kind: vectors", K, nullptr},
    {"color", "table colour", K, nullptr},
    {"defrag", "table: the order kept by defragmentation", K, nullptr},
    {"asc", "ascending", K, nullptr},
    {"desc", "descending", K, nullptr},
    {"create", "make a new one", K, nullptr},
    {"extend", "add columns", K, nullptr},
    {"remove", "remove columns", K, nullptr},
    {"rename", "give a new name", K, nullptr},
    {"drop", "delete it", K, nullptr},
    {"copy", "copy a table", K, nullptr},
    {"list", "list them", K, nullptr},
    {"all", "all rows (change/delete) / replace/all / table/all: incl. junction / diff/all: the keys that match too", K,
     nullptr},
    {"system", "table/system: the system tables", K, nullptr},
    {"info", "describe one", K, nullptr},
    {"fill", "table: fill a link from matching values", K, nullptr},
    {"dry", "fill: count only, change nothing", K, nullptr},
    {"clear", "fill: clear the links first", K, nullptr},
    {"rows", "rows of a literal insert", K, nullptr},
    {"ms", "datetime with milliseconds", K, nullptr},
    {"ns", "datetime with nanoseconds", K, nullptr},
    {"positive", "number: only values above zero", K, nullptr},
    {"to", "round/to: round to a step", K, nullptr},
    {"step", "a step size", K, nullptr},
    {"week", "period: week", K, nullptr},
    {"month", "period: month", K, nullptr},
    {"year", "period: year", K, nullptr},
    {"back", "follow/back: along a link backwards", K, nullptr},
    {"inner", "attach/inner: only rows that match", K, nullptr},
    {"restrict", "delete: refuse while links point to the row", K, nullptr},
    {"cascade", "delete: also delete the rows that link here", K, nullptr},
    {"detach", "delete: clear the links that point here", K, nullptr},
    {"upsert", "insert/upsert: insert or change by key", K, nullptr},
    {"ignore-duplicates", "insert: skip rows whose key exists", K, nullptr},
    {"stars", "rows shown as stars", K, nullptr},
    {"stable", "sort/stable: keep the order of equal keys", K, nullptr},
    {"any", "with/any: rows that have a link", K, nullptr},
    {"any-back", "with/any-back: rows that something links to", K, nullptr},
    {"none-back", "with/none-back: rows that nothing links to", K, nullptr},
};

// Number of entries that come from the two shared tables, worked out while compiling. It starts
// from the aggregates, which all count, and adds the built-ins with a description: 12 aggregates
// and 30 built-ins, 5 of them without one, would give 37.
constexpr size_t kTableWordCount = [] {
  size_t n = kAggFuncCount;
  // The comparison adds 0 or 1. The same test picks the rows in gather_words; if the two differed,
  // the count would no longer match what is filled in.
  for (const BuiltinRow& row : kBuiltinTable) n += row.detail != nullptr;
  return n;
}();
// Stops the build when a word is added or taken away without changing kCompletionWordCount. With a
// count too high, the array would end in entries whose word is null, and find_completion_word
// would pass those to strlen.
static_assert(std::size(kOwnWords) + kTableWordCount == kCompletionWordCount, "the completion word count is out of date");

// Fills the array in a fixed order: own words, built-ins, aggregates. The order also ranks them,
// because find_completion_word answers the first match: a word in kOwnWords would hide a built-in
// of the same name.
constexpr auto gather_words() {
  std::array<CompletionWord, kCompletionWordCount> words{};
  size_t n = 0;
  for (const CompletionWord& w : kOwnWords) words[n++] = w;
  for (const BuiltinRow& row : kBuiltinTable) {
    // A built-in without a description gets no entry, though it may still be a grammar terminal.
    if (row.detail != nullptr) words[n++] = {row.name, row.detail, F, nullptr};
  }
  // Aggregates are taken without a test, so kAggFuncCount must equal the number of rows in
  // kAggregateTable. The null insert text means that the name itself is inserted.
  for (const AggregateRow& row : kAggregateTable) words[n++] = {row.name, row.detail, F, nullptr};
  return words;
}

}  // namespace

// A constexpr variable would be private to this file by default; the extern declaration in the
// header, seen first, gives it external linkage. Being a constant, it is filled before any code
// runs, so static initialisers elsewhere may read it.
constexpr std::array<CompletionWord, kCompletionWordCount> kCompletionWords = gather_words();

// Goes through the entries one by one and compares bytes, so case counts. The pointer answered
// leads into the constant array: the caller must not free it, and it stays valid for the whole
// run.
const CompletionWord* find_completion_word(const char* text, size_t length) {
  for (const CompletionWord& w : kCompletionWords) {
    // Lengths are compared first, so memcmp reads only bytes that both sides have, and text needs
    // no terminator. `tak` with length 3 does not match `take`, whose length is 4.
    if (std::strlen(w.word) == length && std::memcmp(w.word, text, length) == 0) return &w;
  }
  return nullptr;
}

// The search in is_grammar_terminal needs strict byte order. Capitals come before small letters, a
// hyphen before any letter, and a word before its own extensions: `not`, `not-blank`, `note`. An
// entry out of place may not be found, and may hide others. The count in the header has to grow
// with the list; one set too high would leave null pointers at the end.
const char* const kGrammarTerminals[kGrammarTerminalCount] = {
    "T", "Z", "abs", "after", "all", "amount", "and", "any", "any-back", "append", "asc", "attach",
    "autoincrement", "avg", "back", "balance", "before", "between", "blob", "blue", "body", "bool", "by",
    "cascade", "cases", "ceil", "cell", "center", "change", "changed", "choose", "clear", "color", "cols",
    "columns", "compound", "computed", "contains", "copy", "count", "create", "database", "date", "datetime",
    "day-of", "decimals", "defrag", "delete", "deleted", "desc", "detach", "diff", "distance", "drop",
    "drop-cascade", "dry", "either", "else", "end", "entered", "equal", "exact", "extend", "false", "fill",
    "floor", "follow", "from", "fuzzy", "gap", "geo-point", "green", "group", "hour-of", "id",
    "ignore-duplicates", "in", "index", "info", "inner", "insert", "inserted", "inside", "into", "is-blank",
    "is-bool", "is-date", "is-datetime", "is-duplicate", "is-empty", "is-none", "is-numeric", "is-value",
    "join", "kind", "lat", "left", "length-of", "like", "limit", "link", "list", "lon", "lower", "mask",
    "match", "max", "max-links", "median", "min", "month", "month-of", "moving-avg", "moving-sum", "ms",
    "near", "nearest", "next", "no-stats", "none", "none-back", "not", "not-blank", "note", "now", "ns",
    "number", "on", "or", "payment", "percentile", "periods", "pivot", "population", "positive", "power",
    "precision", "prev", "preview", "quartiles", "radius", "range", "ranges", "rank", "rate", "red", "reduce",
    "remove", "rename", "replace", "report", "required", "restrict", "round", "routine", "row-number", "rows",
    "running-sum", "sample", "share", "show", "similar", "skip", "sort", "split-part", "sqrt", "stable",
    "stars", "start", "start-of", "stddev", "step", "sum", "system", "table", "take", "take-after",
    "take-before", "take-between", "terms", "text", "then", "time", "title", "to", "to-bool", "to-date",
    "to-datetime", "to-number", "to-string", "today", "trim", "true", "truncate", "typos", "unique", "upper",
    "upsert", "variance", "vector", "view", "watch", "week", "where", "with", "within", "year", "year-of",
    "yellow", "yesterday", "zone", "zone-keep", "zone-shift",
};

// Needs about 8 comparisons for the 213 entries. The case of letters counts, and text needs no
// terminator.
bool is_grammar_terminal(const char* text, size_t length) {
  // Null and an empty word are refused before a view is made of them. The longest entry,
  // `ignore-duplicates`, has 17 bytes, so the upper limit turns no entry away.
  if (length < 1 || length > 93 || !text) return false;
  std::string_view word(text, length);
  const char* const* end = kGrammarTerminals + kGrammarTerminalCount;
  // Finds the first entry not less than the word. string_view compares chars as unsigned bytes and
  // puts a prefix before the longer word, which is the order of the list.
  const char* const* it = std::lower_bound(kGrammarTerminals, end, word,
                                           [](const char* a, std::string_view b) { return std::string_view(a) < b; });
  // The entry found may only be a neighbour: `sorted` lands on `split-part` and is refused by the
  // comparison. A word greater than `zone-shift` lands on end, which must not be read, hence the
  // order of the two tests.
  return it != end && std::string_view(*it) == word;
}

}  // namespace zeq
