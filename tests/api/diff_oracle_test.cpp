// Diff and append through zeq.h against a model in Python: two generated
// tables that share most rows (with changed, missing and repeated keys, none
// values, texts in other cases, numbers of other scales and datetimes of two
// precisions), every form of the statement read through a cursor, and each
// row compared with what the model derives from the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/python.h"
#include "zeq.h"

namespace {

// Checks diff and append statements by building two related tables from a fixed seed and sending
// the same rows down two paths: as insert statements to the database, and as JSON to a Python
// model. Both sides print each result row as cells joined by "|" under a "query N" line, so the
// outputs compare line by line, order included. The tests after it work on small hand-written
// tables: one pins the code and message of failing statements, the other the colour sheet that a
// view over a diff carries.
struct GenRow {
  bool k_none = false;
  int k = 0;
  bool k_scaled = false;  // written as k.0
  int name = -1;          // index into kNames, -1 none
  bool amount_none = false;
  int cents = 0;
  bool amount_padded = false;  // written with a third decimal
  bool at_none = false;
  int64_t at_nanos = 0;  // since 2024-03-01T00:00:00, whole milliseconds on the left
  int t = -1;            // seconds of the day, -1 none
};

// Indexes 0 to 2, 3 and 4, and 6 and 7 differ in case alone, so they match when folded and part
// under exact(). The last pair starts with a two-byte letter, which folding of ASCII alone would
// miss. The generators draw with a literal 8, so a name added here must change them too.
const char* const kNames[] = {"alpha", "Alpha", "ALPHA", "beta", "Beta", "gamma", "\xC3\xA9lan", "\xC3\x89lan"};

// The sign is printed apart because -5 / 100 is 0 and would lose it: -5 cents gives "-0.05", or
// "-0.050" when padded. Both spellings are the same number and must compare equal.
std::string number_text(int cents, bool padded) {
  char text[40];
  const int magnitude = cents < 0 ? -cents : cents;
  std::snprintf(text, sizeof text, "%s%d.%02d%s", cents < 0 ? "-" : "", magnitude / 100, magnitude % 100,
                padded ? "0" : "");
  return text;
}

// Expects a non-negative offset within March. For example 90061250000000 ns is 90061 s and 250 ms,
// which gives "2024-03-02T01:01:01.250" with three digits. The short form cuts below the
// millisecond, which costs the left table nothing because its fractions are multiples of 250 ms.
std::string datetime_text(int64_t nanos, bool nine_digits) {
  const int64_t seconds = nanos / 1000000000;
  const int64_t fraction = nanos % 1000000000;
  char text[64];
  std::snprintf(text, sizeof text, "2024-03-%02dT%02d:%02d:%02d.%0*lld", 1 + static_cast<int>(seconds / 86400),
                static_cast<int>(seconds % 86400 / 3600), static_cast<int>(seconds % 3600 / 60),
                static_cast<int>(seconds % 60), nine_digits ? 9 : 3,
                static_cast<long long>(nine_digits ? fraction : fraction / 1000000));
  return text;
}

// A none value is written by leaving its column out of the row. `right` selects nine-digit
// datetimes, to suit the nanosecond column of table b.
std::string insert_of(const char* table, const std::vector<GenRow>& rows, bool right) {
  std::string s = std::string("insert ") + table + " [";
  for (const GenRow& r : rows) {
    s += "[";
    if (!r.k_none) s += " k: " + std::to_string(r.k) + (r.k_scaled ? ".0" : "");
    if (r.name >= 0) s += std::string(" name: \"") + kNames[r.name] + "\"";
    if (!r.amount_none) s += " amount: " + number_text(r.cents, r.amount_padded);
    if (!r.at_none) s += " at: " + datetime_text(r.at_nanos, right);
    if (r.t >= 0) {
      char t[16];
      std::snprintf(t, sizeof t, "%02d:%02d:%02d", r.t / 3600, r.t % 3600 / 60, r.t % 60);
      s += std::string(" t: ") + t;
    }
    s += "]";
  }
  return s + "]";
}

// The rows as the model reads them: one JSON object a row.
std::string json_rows(const std::vector<GenRow>& rows) {
  std::string s = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const GenRow& r = rows[i];
    if (i > 0) s += ",";
    s += "{\"k\":" + (r.k_none ? std::string("null") : "\"" + std::to_string(r.k) + "\"");
    s += ",\"name\":" + (r.name < 0 ? std::string("null") : std::to_string(r.name));
    // Key and amount travel as strings so that the model can build exact decimals from them. The
    // spelling flags are left out on purpose: the model sees the value, whichever way the insert
    // wrote it.
    s += ",\"amount\":" + (r.amount_none ? std::string("null") : "\"" + number_text(r.cents, false) + "\"");
    s += ",\"at\":" + (r.at_none ? std::string("null") : std::to_string(r.at_nanos));
    s += ",\"t\":" + (r.t < 0 ? std::string("null") : std::to_string(r.t)) + "}";
  }
  return s + "]";
}

// The 300 left keys are drawn from 2000 values, so some repeat within the left table itself.
// Values are drawn even where the none flag is set, and toggling that flag later brings a real
// amount to light.
GenRow random_row(std::mt19937& random) {
  GenRow r;
  r.k_none = random() % 20 == 0;
  r.k = static_cast<int>(random() % 2000);
  r.k_scaled = random() % 3 == 0;
  r.name = random() % 10 == 0 ? -1 : static_cast<int>(random() % 8);
  r.amount_none = random() % 12 == 0;
  r.cents = static_cast<int>(random() % 2000) - 1000;
  r.amount_padded = random() % 2 == 0;
  r.at_none = random() % 10 == 0;
  r.at_nanos = static_cast<int64_t>(random() % (3 * 86400)) * 1000000000 + (random() % 4) * 250000000;
  r.t = random() % 8 == 0 ? -1 : static_cast<int>(random() % 86400);
  return r;
}

// The right side: most left rows again, some of them changed a little.
GenRow changed(GenRow r, std::mt19937& random) {
  switch (random() % 12) {
    case 0: r.cents += 1; break;                                // one cent
    case 1: r.cents += static_cast<int>(random() % 50); break;  // a few cents
    // A missing name has index -1, so this step turns it into index 0, and index 7 wraps to 0.
    case 2: r.name = (r.name + 1) % 8; break;                   // another text or case
    case 3: r.at_nanos += 1; break;                             // a nanosecond
    case 4: r.at_nanos += 500000000; break;                     // half a second
    case 5: r.at_nanos += 1000000000; break;                    // a second
    case 6: r.amount_none = !r.amount_none; break;              // none on one side
    case 7: r.t = r.t < 0 ? 3600 : (r.t + 1) % 86400; break;    // a second of the day
    case 8: r.name = -1; break;                                 // text gone
    default: break;                                             // the same row
  }
  // The spelling is drawn again for every row, so 7 may face 7.0 and 1.50 may face 1.500. Such
  // pairs have to come out as the same.
  r.k_scaled = random() % 3 == 0;
  r.amount_padded = random() % 2 == 0;
  return r;
}

// One cell as both sides print it.
std::string cell_text(ZeqResult* r, int32_t column) {
  int32_t state = 0;
  // The kind is asked for each cell, not once a column, because it decides the getter and a none
  // cell reports kind 0. The formats below must stay in step with `show` in the model.
  const int32_t kind = zeq_result_value_kind(r, column, &state);
  char text[2048];
  switch (kind) {
    case 0: return "~";
    case 1:
    case 2: {
      double x = 0;
      zeq_result_get_number(r, column, &x, &state);
      std::snprintf(text, sizeof text, "%.4f", x);
      return text;
    }
    case 3: {
      int32_t b = 0;
      zeq_result_get_bool(r, column, &b, &state);
      return b != 0 ? "true" : "false";
    }
    case 4: {
      const int32_t n = zeq_result_get_text(r, column, text, sizeof text, &state);
      // The text is built from the returned length, and a negative return gives an empty string
      // instead of a huge size.
      return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
    }
    case 6: {
      int32_t h = 0, m = 0, s = 0;
      zeq_result_get_time(r, column, &h, &m, &s, &state);
      std::snprintf(text, sizeof text, "T%02d:%02d:%02d", h, m, s);
      return text;
    }
    case 7:
    case 8:
    case 9: {
      int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ns = 0;
      zeq_result_get_datetime(r, column, &y, &mo, &d, &h, &mi, &s, &ns, &state);
      std::snprintf(text, sizeof text, "D%04d-%02d-%02dT%02d:%02d:%02d.%09d", y, mo, d, h, mi, s, ns);
      return text;
    }
    // No cell of the model prints like this, so a kind not handled above shows up as a mismatch.
    default: return "kind" + std::to_string(kind);
  }
}

// Groups rows into entries by key, in order of first appearance with the left table first; that is
// the row order the database must give. In a keyed diff a none key matches nothing and each such
// row stands alone, while a whole-row diff lets none equal none. Each entry keeps the first row
// and a count per side; a count above one makes it a duplicate, with its compared cells blank. A
// gap equal to the precision already differs: at 0.05, values 0.05 apart differ and 0.04 apart do
// not. Times are scaled from seconds to nanoseconds to share the interval unit.
const char kModel[] = R"PY(
import json, sys
from decimal import Decimal
from datetime import datetime, timedelta

data = json.load(open(sys.argv[1], encoding="utf-8"))
sys.stdout.reconfigure(encoding="utf-8")
names = data["names"]
COLUMNS = ["k", "name", "amount", "at", "t"]

def value(row, c):
    v = row[c]
    if v is None: return None
    if c in ("k", "amount"): return ("n", Decimal(v))
    if c == "name": return ("s", names[v])
    if c == "at": return ("d", v)
    return ("t", v)

def show(v):
    if v is None: return "~"
    kind, x = v
    if kind == "n": return "%.4f" % float(x)
    if kind == "s": return x
    if kind == "b": return "true" if x else "false"
    if kind == "d":
        moment = datetime(2024, 3, 1) + timedelta(seconds=x // 10**9)
        return "D" + moment.strftime("%Y-%m-%dT%H:%M:%S") + ".%09d" % (x % 10**9)
    return "T%02d:%02d:%02d" % (x // 3600, x % 3600 // 60, x % 60)

def key_of(v, exact):
    if v is None: return None
    kind, x = v
    if kind == "s" and not exact: return (kind, x.lower())
    return (kind, x)

def differ(a, b, precision, exact):
    if a is None or b is None: return (a is None) != (b is None)
    kind = a[0]
    if kind == "s": return a[1] != b[1] if exact else a[1].lower() != b[1].lower()
    p = precision.get("interval" if kind in ("d", "t") else "number")
    if p is None: return a[1] != b[1]
    scale = 10**9 if kind == "t" else 1
    return abs(a[1] - b[1]) * scale >= p

def diff(q, left, right):
    keys = q["keys"]
    whole = not keys
    exact = q.get("exact", [False] * len(keys))
    compared = COLUMNS if whole else [c for c in COLUMNS if c not in keys]
    cexact = q.get("compared_exact", {})
    precision = {}
    if "number" in q: precision["number"] = Decimal(q["number"])
    if "interval" in q: precision["interval"] = q["interval"]
    entries, index = [], {}
    for side, rows in ((0, left), (1, right)):
        for i, row in enumerate(rows):
            if whole:
                key = tuple(key_of(value(row, c), False) for c in compared)
            else:
                key = tuple(key_of(value(row, c), exact[n]) for n, c in enumerate(keys))
            if not whole and any(k is None for k in key):
                e = None
            else:
                e = index.get(key)
            if e is None:
                e = {"first": [None, None], "count": [0, 0]}
                entries.append(e)
                if whole or all(k is not None for k in key): index[key] = e
            if e["count"][side] == 0: e["first"][side] = row
            e["count"][side] += 1
    out = []
    for e in entries:
        l, r = e["first"]
        nl, nr = e["count"]
        counts = [show(("n", nl)), show(("n", nr))]
        if whole:
            if nl == nr and not q["all"]: continue
            row = l if l is not None else r
            status = "same" if nl == nr else "only-left" if nr < nl else "only-right"
            out.append([show(value(row, c)) for c in compared] + [status] + counts)
            continue
        flags = []
        if nl > 1 or nr > 1: status = "duplicate"
        elif nr == 0: status = "only-left"
        elif nl == 0: status = "only-right"
        else:
            flags = [differ(value(l, c), value(r, c), precision, cexact.get(c, False)) for c in compared]
            status = "differs" if any(flags) else "same"
            if status == "same" and not q["all"]: continue
        row = l if l is not None else r
        cells = [show(value(row, c)) for c in keys] + [status] + counts
        if status == "duplicate":
            out.append(cells + ["~"] * (1 + 3 * len(compared)))
            continue
        changed = [c for c, f in zip(compared, flags) if f]
        cells.append(", ".join(changed) if status == "differs" else "~")
        for n, c in enumerate(compared):
            cells.append(show(value(l, c)) if l is not None else "~")
            cells.append(show(value(r, c)) if r is not None else "~")
            cells.append(show(("b", flags[n])) if l is not None and r is not None else "~")
        out.append(cells)
    return out

for n, q in enumerate(data["queries"]):
    print("query %d" % n)
    if q.get("append"):
        rows = [[show(value(row, c)) for c in COLUMNS] for row in data["left"] + data["right"]]
    else:
        rows = diff(q, data["left"], data["right"])
    for cells in rows: print("|".join(cells))
)PY";

struct Form {
  const char* text;
  const char* model;  // the query as the model reads it
};

// A form's position is its query number on both sides. Intervals are given to the model in
// nanoseconds, so `2s` becomes 2000000000, and number precisions as strings to stay exact. The
// `exact` list runs parallel to `keys`. With `all` false the model drops the rows that are the
// same. The 0.01 form meets the one-cent change right at its limit, where the pair must still
// differ.
const Form kForms[] = {
    {"diff a b [k]", R"({"keys":["k"],"all":false})"},
    {"diff/all a b [k]", R"({"keys":["k"],"all":true})"},
    {"diff/all a b [k precision: 0.05 precision: 1s]",
     R"({"keys":["k"],"all":true,"number":"0.05","interval":1000000000})"},
    {"diff a b [k precision: 0.01]", R"({"keys":["k"],"all":false,"number":"0.01"})"},
    {"diff a b [k precision: 2s]", R"({"keys":["k"],"all":false,"interval":2000000000})"},
    {"diff/all a b [k name]", R"({"keys":["k","name"],"all":true})"},
    {"diff/all a b [k exact(name)]", R"({"keys":["k","name"],"exact":[false,true],"all":true})"},
    {"diff a b [at]", R"({"keys":["at"],"all":false})"},
    {"diff a b []", R"({"keys":[],"all":false})"},
    {"diff/all a b []", R"({"keys":[],"all":true})"},
    {"diff/all [from a show [k name: exact(name) amount at t]] b [k]",
     R"({"keys":["k"],"all":true,"compared_exact":{"name":true}})"},
    {"from a append [from b]", R"({"append":true})"},
};

TEST(DiffOracle, EveryFormGivesTheModelsRows) {
  const std::string path = zeq::testing::temp_path("zeq_diff_oracle");
  // A file left behind by an aborted run would otherwise be in the way of the create.
  std::remove(path.c_str());
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // The standard fixes the output of mt19937 for a given seed, so each run tests the same rows and
  // a failure can be repeated.
  std::mt19937 random(7110);
  std::vector<GenRow> left, right;
  for (int i = 0; i < 300; ++i) left.push_back(random_row(random));
  for (const GenRow& r : left) {
    // About one left row in ten gets no partner here, which yields only-left entries. The second
    // draw is independent of the first, so a row can be copied twice, once or not at all.
    if (random() % 10 != 0) right.push_back(changed(r, random));
    if (random() % 25 == 0) right.push_back(changed(r, random));  // a key twice on the right
  }
  // Fresh rows mostly become only-right entries, though a key may happen to hit one from the left.
  for (int i = 0; i < 30; ++i) right.push_back(random_row(random));
  // The two `at` columns differ in precision, so every comparison of them crosses from
  // milliseconds to nanoseconds.
  const std::string program =
      "table/create a [k: number name: text amount: number at: datetime/ms t: time]\n"
      "table/create b [k: number name: text amount: number at: datetime/ns t: time]\n" +
      insert_of("a", left, false) + "\n" + insert_of("b", right, true) + "\n";
  ASSERT_GE(zeq_dsl_exec_all(db, program.c_str(), -1), 0) << zeq_last_error_message(db);

  std::string input = "{\"names\":[";
  // The names go into the JSON without escaping, so a name with a quote or a backslash would break
  // the input.
  for (size_t i = 0; i < std::size(kNames); ++i) input += std::string(i > 0 ? "," : "") + "\"" + kNames[i] + "\"";
  input += "],\"left\":" + json_rows(left) + ",\"right\":" + json_rows(right) + ",\"queries\":[";
  for (size_t i = 0; i < std::size(kForms); ++i) input += std::string(i > 0 ? "," : "") + kForms[i].model;
  input += "]}";
  const std::vector<std::string> model = zeq::testing::run_python_over("diff_model", kModel, input);

  std::vector<std::string> got;
  size_t rows = 0;
  for (size_t i = 0; i < std::size(kForms); ++i) {
    // This repeats the header line the model prints, which keeps the two lists aligned form by
    // form.
    got.push_back("query " + std::to_string(i));
    ZeqResult* r = zeq_dsl_open(db, kForms[i].text, -1);
    ASSERT_NE(r, nullptr) << kForms[i].text << ": " << zeq_last_error_message(db);
    const int32_t columns = zeq_result_column_count(r);
    while (zeq_result_next(r) == 1) {
      std::string line;
      for (int32_t c = 0; c < columns; ++c) line += (c > 0 ? "|" : "") + cell_text(r, c);
      got.push_back(line);
      ++rows;
    }
    zeq_result_close(r);
  }
  // Guards against a pass on almost no data.
  EXPECT_GT(rows, 1500u);
  // The sizes must match before the loop, since it indexes `model` by positions of `got`.
  ASSERT_EQ(got.size(), model.size());
  std::string form;
  for (size_t i = 0; i < got.size(); ++i) {
    // Remembers which form the following lines belong to, so that a failure names its statement:
    // "query 7" leaves "7" after six characters and selects kForms[7].
    if (model[i].rfind("query ", 0) == 0) form = kForms[std::stoul(model[i].substr(6))].text;
    EXPECT_EQ(got[i], model[i]) << form;
  }
  zeq_close(db);
  std::remove(path.c_str());
}

}  // namespace

namespace {

// The code is stored positive, as zeq_last_error gives it, and the message is compared in full, so
// a reworded message has to be changed here too.
struct Refusal {
  const char* query;
  int32_t code;
  const char* message;
};

TEST(DiffRefusals, EachFailureGivesItsCodeAndMessage) {
  const std::string path = zeq::testing::temp_path("zeq_diff_refusals");
  std::remove(path.c_str());
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // 45 texts of 512 letters whose folded form is half as long again: the
  // whole-row key outgrows its 65,535 bytes though every text is in bounds.
  std::string columns, cells;
  std::string long_text;
  // Each letter takes two bytes and its lower case three. A text is thus 1024 bytes, or 1536 when
  // folded, and 45 of them come to 69120 bytes folded against 46080 as written.
  for (int i = 0; i < 512; ++i) long_text += "\xC8\xBA";
  for (int i = 0; i < 45; ++i) {
    columns += " c" + std::to_string(i) + ": text";
    cells += " c" + std::to_string(i) + ": \"" + long_text + "\"";
  }
  // w2 holds a single short row, so the oversized key comes from w alone. In o the groups "a" and
  // "b" are there to be pivoted into number columns, while r has a text column called `a`.
  const std::string program = "table/create w [" + columns + "]\ntable/create w2 [" + columns + "]\ninsert w [[" +
                              cells + "]]\ninsert w2 [[c0: \"x\"]]\n" +
                              "table/create o [c: text g: text amt: number]\n"
                              "insert o [[c: \"u\" g: \"a\" amt: 1] [c: \"w\" g: \"b\" amt: 3]]\n"
                              "table/create r [c: text a: text]\n"
                              "insert r [[c: \"u\" a: \"one\"]]\n";
  ASSERT_GE(zeq_dsl_exec_all(db, program.c_str(), -1), 0) << zeq_last_error_message(db);
  // The long key is tried on the left and on the right, as either side may be the one that builds
  // it. In the other two the pivot makes `a` a number, which collides with the text column of r.
  const Refusal cases[] = {
      {"diff w w2 []", 10001, "a key of diff is too long to match"},
      {"diff w2 w []", 10001, "a key of diff is too long to match"},
      {"diff [from o group [c g] reduce [s: sum(amt)] pivot [by: g cols: [\"a\" \"b\"] cell: s]] r [c]", 11401,
       "diff: `a` is a number on the left and text on the right; convert one in its side"},
      {"from o group [c g] reduce [s: sum(amt)] pivot [by: g cols: [\"a\" \"b\"] cell: s] append [from r]", 11401,
       "append: `a` is a number on the left and text on the right; convert one in its side"},
  };
  for (const Refusal& c : cases) {
    ZeqResult* r = zeq_dsl_open(db, c.query, -1);
    // A statement may be refused at open, with no result and the code on the handle, or later
    // while rows are read. This covers the first way, and the block below replaces the code for
    // the second.
    int32_t code = zeq_last_error(db);
    if (r != nullptr) {
      int32_t step = 0;
      while ((step = zeq_result_next(r)) == 1) {
      }
      // A failing step returns the negated code, so -10001 becomes 10001. A result that ends
      // normally leaves 0, which matches no case and fails the test.
      code = -step;
      zeq_result_close(r);
    }
    EXPECT_EQ(code, c.code) << c.query;
    // Read after the result is closed, so closing must leave the message on the handle.
    EXPECT_STREQ(zeq_last_error_message(db), c.message) << c.query;
  }
  zeq_close(db);
  std::remove(path.c_str());
}

TEST(DiffViews, ADiffViewGetsTheColourSheetAndAReducedOneNone) {
  const std::string path = zeq::testing::temp_path("zeq_diff_views");
  std::remove(path.c_str());
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // The tables share key 1 with different texts, so the diff has exactly one row. view_d is a bare
  // diff, while view_r reduces the diff to a count and no longer has its columns.
  ASSERT_GE(zeq_dsl_exec_all(db,
                             "table/create a [k: number v: text]\ntable/create b [k: number v: text]\n"
                             "insert a [[k: 1 v: \"x\"]]\ninsert b [[k: 1 v: \"y\"]]\n"
                             "view/create view_d [diff a b [k]]\n"
                             "view/create view_r [diff a b [k] reduce [n: count()]]\n",
                             -1),
            0)
      << zeq_last_error_message(db);
  char sheet[8192];
  uint32_t length = 0;
  ASSERT_EQ(zeq_colors_get_sheet(db, "view_d", sheet, sizeof sheet, &length), 0) << zeq_last_error_message(db);
  // The length is clipped to the buffer, so that a larger reported length cannot make the string
  // read past its end.
  const std::string text(sheet, length < sizeof sheet ? length : sizeof sheet);
  EXPECT_NE(text.find("diff_status"), std::string::npos) << text;
  EXPECT_NE(text.find("left.v"), std::string::npos) << text;
  // Cleared first, because the length left from view_d would otherwise stand if the call did not
  // write one.
  length = 0;
  (void)zeq_colors_get_sheet(db, "view_r", sheet, sizeof sheet, &length);
  EXPECT_EQ(length, 0u);
  // The view reads as its diff does.
  ZeqResult* r = zeq_dsl_open(db, "from view_d show [k diff_status diff_cols]", -1);
  ASSERT_NE(r, nullptr) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_result_next(r), 1);
  char status[32];
  int32_t state = 0;
  // Column 1 is diff_status, counted from 0 in the order of the show list.
  const int32_t n = zeq_result_get_text(r, 1, status, sizeof status, &state);
  EXPECT_EQ(std::string(status, n > 0 ? n : 0), "differs");
  // A return of 0 marks the end, which confirms that the view gives a single row.
  EXPECT_EQ(zeq_result_next(r), 0);
  zeq_result_close(r);
  zeq_close(db);
  std::remove(path.c_str());
}

}  // namespace
