// The cell store's conversions of source texts and integers against Python:
// `decimal` for numbers (exact, at most 16 significant digits), `datetime`
// for dates, date-times, zones and epoch seconds, and the bool words, date
// patterns and points. Each case goes through store_import_cell into a
// column of its type, is written, and read back in UTC.
#include <gtest/gtest.h>

#include <cstdio>

#include "import_support.h"
#include "rows/cell_reads.h"
#include "rows/row_builder.h"
#include "rows/row_writes.h"
#include "support/python.h"

namespace zeq::importtest {
namespace {

using stmttest::exec;
using stmttest::ScratchDir;

// The program reads the file named by its first argument line by line as tag, tab, text, and
// prints tag, tab, text, tab, result. The test builds the same three-part lines, so both sides
// must agree character by character, down to the word `refused`. Numbers are printed in one
// canonical form, digits without trailing zeros plus an exponent: "1.50" has digits 150 and
// exponent -2 and becomes `15e-1`, while "1234567890123456000" shrinks to sixteen digits with
// exponent 3 and so still passes.
constexpr const char* kOracle = R"PY(
import re, sys
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

ZONE = timedelta(minutes=120)  # the handle's zone in the test
JDN = 1721425  # date.toordinal() + JDN is the Julian day number

def number(t):
    if not re.fullmatch(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?", t):
        return "refused"
    d = Decimal(t)
    sign, digits, exp = d.as_tuple()
    s = "".join(map(str, digits)).lstrip("0")
    if not s:
        return "0e0"
    stripped = s.rstrip("0")
    exp += len(s) - len(stripped)
    if len(stripped) > 16 or exp + len(stripped) - 1 > 384:
        return "refused"
    return ("-" if sign else "") + stripped + "e" + str(exp)

def boolean(t):
    w = t.lower()
    if w in ("1", "true", "yes") or w == "ja":
        return "1"
    if w in ("0", "false", "no") or w == "nein":
        return "0"
    return "refused"

DT = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|z|[+-]\d{2}(?::?\d{2})?)?)?")

def parse_dt(t):
    m = DT.fullmatch(t)
    if not m:
        return None
    y, mo, d, h, mi, s, frac, zone = m.groups()
    if t[10:11] not in ("", "T", " "):
        return None
    try:
        base = datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0), int(s or 0))
    except ValueError:
        return None
    ns = int((frac or "").ljust(9, "0")) if frac else 0
    if zone is None:
        off = ZONE
    elif zone in "Zz":
        off = timedelta(0)
    else:
        hh = int(zone[1:3]); mm = int(zone[-2:]) if len(zone) > 3 else 0
        if hh > 14 or mm > 59:
            return None
        off = timedelta(hours=hh, minutes=mm) * (1 if zone[0] == "+" else -1)
    return base - off, ns

def day_time(u, ns, with_ns):
    out = "%d %02d:%02d:%02d" % (u.toordinal() + JDN, u.hour, u.minute, u.second)
    return out + (".%09d" % ns if with_ns else "")

def pattern_date(t, p):
    at = 0; i = 0; y = mo = d = None
    while i < len(p):
        c = p[i].lower()
        if c not in "dmy":
            if at >= len(t) or t[at] != p[i]:
                return "refused"
            at += 1; i += 1; continue
        k = 1
        while i + k < len(p) and p[i + k].lower() == c:
            k += 1
        i += k
        most = k if k > 1 else (1 if c == "y" else 2)
        digits = ""
        while len(digits) < most and at < len(t) and t[at].isdigit():
            digits += t[at]; at += 1
        if len(digits) < k:
            return "refused"
        v = int(digits)
        if c == "d": d = v
        elif c == "m": mo = v
        else: y = (2000 + v if v < 70 else 1900 + v) if k == 2 else v
    if at != len(t) or y is None or not mo or not (1 <= mo <= 12) or not d or not (1 <= d <= 31):
        return "refused"
    return str((date(y, mo, 1) + timedelta(days=d - 1)).toordinal() + JDN)

for line in open(sys.argv[1], encoding="utf-8"):
    column, text = line.rstrip("\n").split("\t", 1)
    if column == "n":
        r = number(text)
    elif column == "b":
        r = boolean(text)
    elif column == "d":
        p = parse_dt(text)
        if p is None:
            r = "refused"
        elif len(text) == 10:
            r = str(date.fromisoformat(text).toordinal() + JDN)
        else:
            r = str((p[0] + ZONE).date().toordinal() + JDN)
    elif column == "p":
        r = pattern_date(text, "DD.MM.YYYY")
    elif column == "q":
        r = pattern_date(text, "D.M.YY")
    elif column in ("dt", "dtn"):
        if text.startswith("i:"):
            u = datetime(1970, 1, 1) + timedelta(seconds=int(text[2:]))
            r = day_time(u, 0, column == "dtn")
        else:
            p = parse_dt(text)
            r = "refused" if p is None else day_time(p[0], p[1], column == "dtn")
    elif column == "g":
        m = re.fullmatch(r"[ \t]*[pP][oO][iI][nN][tT][ \t]*\([ \t]*(\S+)[ \t]+(\S+?)[ \t]*\)[ \t]*", text)
        try:
            lon, lat = float(m.group(1)), float(m.group(2))
            r = "refused" if not (-90 <= lat <= 90 and -180 <= lon <= 180) else "%.17g %.17g" % (lat, lon)
        except (AttributeError, ValueError):
            r = "refused"
    print(column + "\t" + text + "\t" + r)
)PY";

// One source value, and the tag that selects both the target column and the way the oracle works
// out its result.
struct CellCase {
  // A tag rather than a column name: `p` and `q` both write the date column `d`, each with its own
  // date pattern.
  const char* column;
  // Text to import, or an integer when it starts with `i:`. It must hold no tab before its end and
  // no newline, because the oracle reads one case per line and splits at the first tab. An empty
  // text is fine and reaches the oracle as an empty second part.
  const char* text;
};

// Several cases sit just either side of a rule. With a zone of +120 minutes, 23:30:00Z falls on
// the next local day while 21:59:59Z becomes 23:59:59 and stays on its own. Pattern dates count
// days on from the first of the month, so 31.02.2024 is expected as 2 March 2024. Two-digit years
// below 70 belong to 2000 and the rest to 1900: 69 gives 2069, 75 gives 1975.
const CellCase kCases[] = {
    {"n", "1.50"},
    {"n", "-0"},
    {"n", "0.000"},
    {"n", "1234567890123456"},
    {"n", "12345678901234567"},
    {"n", "1234567890123456000"},
    {"n", "12345678901234567000"},
    {"n", "0.00012345678901234567"},
    {"n", "1_000"},
    {"n", " 1"},
    {"n", "1e5"},
    {"n", "-2.5E-3"},
    {"n", ".5"},
    {"n", "5."},
    {"n", "+7"},
    {"n", "1e400"},
    {"n", "abc"},
    {"n", ""},
    {"n", "1.2.3"},
    {"n", "00001234567890123456"},
    {"b", "YES"},
    {"b", "no"},
    {"b", "1"},
    {"b", "0"},
    {"b", "y"},
    {"b", "on"},
    {"b", "2"},
    {"b", "True"},
    {"b", "JA"},
    {"b", "Nein"},
    {"d", "2024-03-05"},
    {"d", "2024-02-29"},
    {"d", "2023-02-29"},
    {"d", "2024-03-05T23:30:00Z"},
    {"d", "2024-03-05T21:59:59Z"},
    {"d", "2024-03-05 23:30:00"},
    {"d", "05.03.2024"},
    {"p", "05.03.2024"},
    {"p", "31.02.2024"},
    {"p", "5.3.2024"},
    {"p", "05.13.2024"},
    {"p", "05.03.24"},
    {"q", "5.3.24"},
    {"q", "5.3.75"},
    {"q", "15.12.69"},
    {"dt", "2024-03-05T23:30:00Z"},
    {"dt", "2024-03-05 23:30:00"},
    {"dt", "2024-03-05T23:30:00+05:30"},
    {"dt", "2024-03-05T23:30:00-0800"},
    {"dt", "2024-03-05T23:30:00+14"},
    {"dt", "2024-03-05T23:30:00+15:00"},
    {"dt", "2024-03-05"},
    {"dt", "2024-03-05T23:30:00.123z"},
    {"dt", "2024-02-30T00:00:00"},
    {"dt", "2024-03-05T24:00:00"},
    {"dt", "2024-01-01T00:30:00"},
    {"dt", "i:1700000000"},
    {"dt", "i:-1"},
    {"dt", "i:0"},
    {"dtn", "2024-03-05T23:30:00.123456789Z"},
    {"dtn", "2024-03-05T23:30:00.5+01:00"},
    {"g", "point(13.4 52.5)"},
    {"g", " POINT ( -0.1275 51.507222 ) "},
    {"g", "point(13.4, 52.5)"},
    {"g", "point(200 10)"},
    {"g", "pt(1 2)"},
};

// The numbers are positions in the `table/create` statement of the test below, and also index its
// list of type codes, so all three must change together. What matches no earlier name, here `g`,
// lands on column 5.
int32_t column_of(const std::string& name) {
  if (name == "n") return 0;
  if (name == "b") return 1;
  if (name == "d" || name == "p" || name == "q") return 2;
  if (name == "dt") return 3;
  if (name == "dtn") return 4;
  return 5;
}

// Formats one cell of the row last read into the handle exactly as the oracle prints it. A failed
// read or a nonzero state gives "unread", a word the oracle does not print as a result, so a cell
// that was stored but can't be read shows up as a mismatch.
std::string read_back(DatabaseHandle* h, int32_t column) {
  char out[128];
  int32_t state = 0;
  switch (column) {
    case 0: {
      uint64_t bits = 0;
      if (!get_number_bid_impl(*h, column, &bits, &state).ok() || state != 0) return "unread";
      uint64_t c = decimal64_coefficient(bits);
      int32_t e = decimal64_biased_exponent(bits) - kDecimal64Bias;
      // Zero has to leave before the loop below, which would not end for it since 0 % 10 is 0. It
      // also drops the sign, so "-0" and "0.000" both read `0e0`, as in the oracle.
      if (c == 0) return "0e0";
      // Moves trailing zeros into the exponent, so the comparison doesn't depend on how the store
      // scaled the value: 150 with exponent -2 and 15 with exponent -1 both print `15e-1`.
      while (c % 10 == 0) {
        c /= 10;
        ++e;
      }
      std::snprintf(out, sizeof out, "%s%llue%d", decimal64_sign(bits) ? "-" : "", static_cast<unsigned long long>(c),
                    e);
      return out;
    }
    case 1: {
      int32_t v = 0;
      if (!get_bool_impl(*h, column, &v, &state).ok() || state != 0) return "unread";
      return std::to_string(v);
    }
    case 2: {
      int32_t day = 0;
      if (!get_date_impl(*h, column, &day, &state).ok() || state != 0) return "unread";
      return std::to_string(day);
    }
    case 3:
    case 4: {
      int32_t day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
      // Both date-time columns share this read. Only the nanosecond column asks for nine fraction
      // digits and passes somewhere to put them.
      if (!get_datetime_any_impl(*h, column, column == 4 ? 9 : 0, &day, &hour, &minute, &second,
                                 column == 4 ? &fraction : nullptr, &state)
               .ok() ||
          state != 0) {
        return "unread";
      }
      std::snprintf(out, sizeof out, "%d %02d:%02d:%02d", day, hour, minute, second);
      std::string s = out;
      if (column == 4) {
        // Padded to nine digits like the oracle's own format, so a fraction of .5 second, held as
        // 500000000 ns, prints `.500000000` and one of 5 ns would print `.000000005`.
        std::snprintf(out, sizeof out, ".%09d", fraction);
        s += out;
      }
      return s;
    }
    default: {
      double lat = 0, lon = 0;
      if (!get_geo_impl(*h, column, &lat, &lon, &state).ok() || state != 0) return "unread";
      // Seventeen significant digits tell any two different doubles apart, so the comparison is
      // exact. Latitude is printed first although the source text gives longitude first:
      // `point(13.4 52.5)` has to come back with 52.5 in front.
      std::snprintf(out, sizeof out, "%.17g %.17g", lat, lon);
      return out;
    }
  }
}

TEST(CellStoreOracle, ConversionsMatchPython) {
  ScratchDir dir;
  const std::string path = dir.file("cells.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_GE(
      exec(h, "table/create c [n: number  b: bool  d: date  dt: datetime  dtn: datetime/ns  g: geo-point]").result, 0);
  // Minutes, and the same 120 as `ZONE` in the oracle. It decides the result for texts without a
  // zone: "2024-01-01T00:30:00" is expected as 22:30 UTC on 31 December 2023.
  h->settings.zone_override = 120;
  h->settings.zone_override_set = 1;
  CellStore store;
  store.handle = h;
  std::string input;
  std::vector<std::string> got;
  for (const CellCase& c : kCases) {
    input += std::string(c.column) + "\t" + c.text + "\n";
    const std::string name = c.column;
    CellTarget target;
    target.column = column_of(name);
    // Picks the import type by column position, so `d`, `p` and `q` share code 8 and differ only
    // in the pattern set below.
    target.type = static_cast<uint8_t>(std::vector<uint8_t>{1, 3, 8, 10, 12, 13}[target.column]);
    // The oracle adds `i:` values to 1970-01-01 as seconds, so the unit chosen here has to agree
    // with that.
    target.time_unit = 1;
    // Extra words on top of the built-in ones. The oracle lowercases the text first, so the cases
    // "JA" and "Nein" also check that letter case is ignored for them.
    target.true_word = "ja";
    target.false_word = "nein";
    // Tag `d` gets no pattern, which is why the same text "05.03.2024" is refused under `d` and
    // accepted under `p`.
    if (name == "p") target.date_pattern = "DD.MM.YYYY";
    if (name == "q") target.date_pattern = "D.M.YY";
    SourceValue value;
    const std::string text = c.text;
    // `rfind` with position 0 can match only at the start, so this is a prefix test. "i:-1"
    // becomes the integer -1, one second before the epoch.
    if (text.rfind("i:", 0) == 0) {
      value.kind = SourceKind::integer;
      value.integer = std::stoll(text.substr(2));
    } else {
      value.kind = SourceKind::text;
      value.data = c.text;
      value.length = text.size();
    }
    ASSERT_TRUE(row_create_impl(*h, "c").ok());
    const CellResult result = store_import_cell(store, target, value);
    std::string outcome = "refused";
    if (result == CellResult::stored) {
      // Only stored cases add a row, so the case index is not the row number. The row to read back
      // comes from the insert itself.
      Outcome<uint64_t> row = insert_row_impl(*h);
      ASSERT_TRUE(row.status.ok()) << h->message;
      ASSERT_TRUE(read_row_impl(*h, "c", row.value).ok());
      h->settings.zone_override = 0;  // read back in UTC
      outcome = read_back(h, target.column);
      // Must be put back before the next case, whose text may have no zone and would otherwise be
      // taken as UTC.
      h->settings.zone_override = 120;
    }
    got.push_back(name + "\t" + text + "\t" + outcome);
  }
  // Python runs once over all the cases, after the last import, and its output lines come back in
  // input order.
  const std::vector<std::string> expected = testing::run_python_over("cell_store", kOracle, input);
  // Stops the test before the loop indexes `expected` past its end if the script printed fewer
  // lines.
  ASSERT_EQ(got.size(), expected.size());
  // Each line carries tag and text as well as the result, so a failure names its case.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  close_impl(h);
}

}  // namespace
}  // namespace zeq::importtest
