// Workbooks written by openpyxl, read back cell by cell and compared with
// openpyxl's own reading of the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"
#include "support/python.h"

namespace zeq {
namespace {

using zeq::testing::command_output;
using zeq::testing::run_python_over;

// Writes five workbooks into the folder given as second argument: mixed values with gaps and a
// merged range, dates under both epochs, 70 sheets to pass the limit of 64, and 100000 rows
// written in write-only mode. The generator has a fixed seed, so the big workbook holds the same
// values on each run. It is a raw string, so Python itself sees the backslash escapes. The closing
// 'made' tells the test that no step raised an error.
const char kMakeWorkbooks[] = R"PY(
import datetime as dt, os, random, sys
import openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904
from openpyxl.cell import WriteOnlyCell
out = sys.argv[2]

wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
ws.append(['name', 'count', 'ratio', 'flag', 'note'])
ws.append(['alpha', 1, 1.5, True, 'caf\u00e9 & <tags> "quoted" \'single\''])
ws.append(['beta', -42, 1e-7, False, 'emoji \U0001F600 and \u65e5\u672c'])
ws.append(['gamma', 123456789012345, -2.25e300, None, 'line\nbreak and a\r\nCRLF'])
ws.append([None, 0, 0.1 + 0.2, True, ' padded '])
ws.append([])
ws.append(['after a gap', None, None, None, '#N/A'])
ws['G2'] = '#DIV/0!'
ws['H3'] = '=SUM(B2:B3)'
ws['Z40'] = 'far corner'
ws['A12'] = 'merged'
ws.merge_cells('A12:C13')
ws['C20'] = 2 ** 53
other = wb.create_sheet('Other \u00e9')
for i in range(50):
    other.append(['s%d' % (i % 7), i * 3])
wb.save(os.path.join(out, 'basic.xlsx'))

def dates(path, epoch):
    wb = openpyxl.Workbook()
    if epoch is not None:
        wb.epoch = epoch
    ws = wb.active
    values = [
        (dt.datetime(2024, 2, 29), 'yyyy-mm-dd'),
        (dt.datetime(1900 if epoch is None else 1904, 3, 1), 'mm-dd-yy'),
        (dt.datetime(1999, 12, 31, 23, 59, 59), 'm/d/yy h:mm'),
        (dt.datetime(2020, 5, 17, 8, 30, 15, 250000), 'yyyy-mm-dd hh:mm:ss.000'),
        (dt.datetime(9999, 12, 31), 'yyyy-mm-dd'),
        (dt.time(13, 45, 30), 'h:mm:ss'),
        (dt.time(6, 0), 'hh:mm'),
        (dt.datetime(2001, 1, 1, 12), 'dd/mm/yyyy hh:mm'),
        (45000.25, '[Red]0.00'),
        (1.5, '0.00 "days"'),
    ]
    if epoch is None:
        values.append((dt.datetime(1900, 1, 1), 'yyyy-mm-dd'))
        values.append((dt.datetime(1900, 2, 28), 'yyyy-mm-dd'))
    else:
        values.append((dt.datetime(1904, 1, 2), 'yyyy-mm-dd'))
    for i, (v, f) in enumerate(values, start=1):
        c = ws.cell(row=i, column=1, value=v)
        c.number_format = f
        ws.cell(row=i, column=2, value=f)
    wb.save(path)
dates(os.path.join(out, 'dates1900.xlsx'), None)
dates(os.path.join(out, 'dates1904.xlsx'), CALENDAR_MAC_1904)

wb = openpyxl.Workbook()
wb.active.title = 'S1'
wb.active['A1'] = 1
for i in range(2, 71):
    wb.create_sheet('S%d' % i)['B2'] = 'sheet %d' % i
wb.save(os.path.join(out, 'sheets70.xlsx'))

rng = random.Random(5)
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet('Big')
ws.append(['id', 'value', 'label', 'ok', 'when', 'sparse'])
base = dt.datetime(2000, 1, 1)
for i in range(100000):
    when = WriteOnlyCell(ws, value=base + dt.timedelta(minutes=37 * i))
    when.number_format = 'yyyy-mm-dd hh:mm:ss'
    ws.append([i, rng.random() * 1e6, 'label %d' % rng.randrange(5000), i % 3 == 0, when,
               None if i % 5 else 'x' * (i % 40 + 1)])
wb.save(os.path.join(out, 'big.xlsx'))
print('made')
)PY";

// Reads the dump, loads the same workbook with openpyxl and compares over the union of both key
// sets, so a cell known to one side alone is a difference too. bool is tested before int because
// Python's bool is an int. Strings may be kind 2 or 4, since openpyxl gives error values such as
// #N/A as plain strings. Times may be off by a millisecond. At most 20 differences are printed,
// then the summary with the full number; wrong sheet counts and names print lines of their own
// outside that number.
const char kCompare[] = R"PY(
import datetime as dt, sys
import openpyxl
from openpyxl.cell.read_only import EmptyCell
dump_path, book = sys.argv[1], sys.argv[2]
ours = {}
meta = {}
for line in open(dump_path, encoding='utf-8'):
    f = line.rstrip('\n').split('\t')
    if f[0] == 'meta':
        meta[f[1]] = f[2]
        continue
    sheet, row, col, kind, cls = (int(x) for x in f[:5])
    ours[(sheet, row, col)] = (kind, cls, bytes.fromhex(f[5]).decode('utf-8'), f[6])
wb = openpyxl.load_workbook(book, read_only=True, data_only=True)
names = wb.sheetnames
if int(meta['sheets']) != min(len(names), 64) or int(meta['beyond']) != max(len(names) - 64, 0):
    print('sheet count', meta, len(names))
for i, name in enumerate(names[:64]):
    if meta['name%d' % i] != name.encode().hex():
        print('sheet name', i, name)
theirs = {}
for i, name in enumerate(names[:64]):
    for row in wb[name].iter_rows():
        for c in row:
            if isinstance(c, EmptyCell) or c.value is None:
                continue
            theirs[(i, c.row, c.column)] = c.value
bad = []
def close(a, b):
    return abs((a - b).total_seconds()) <= 0.001
def seconds(t):
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6
for key in sorted(set(ours) | set(theirs)):
    if key not in theirs:
        bad.append(('only ours', key, ours[key])); continue
    if key not in ours:
        bad.append(('only theirs', key, theirs[key])); continue
    kind, cls, text, iso = ours[key]
    v = theirs[key]
    ok = False
    if isinstance(v, bool):
        ok = kind == 3 and text == ('1' if v else '0')
    elif isinstance(v, str):
        ok = kind in (2, 4) and text == v
    elif isinstance(v, (int, float)):
        ok = kind == 1 and cls == 0 and float(text) == float(v)
    elif isinstance(v, dt.datetime):
        if kind == 1 and cls == 1:
            ok = iso == v.date().isoformat()
        elif kind == 1 and cls == 3:
            ok = close(dt.datetime.fromisoformat(iso), v)
        elif kind == 1 and cls == 2:
            ok = abs(seconds(dt.time.fromisoformat(iso)) - seconds(v.time())) <= 0.001
    elif isinstance(v, dt.time):
        # openpyxl reads serials below 1 as times whatever the format says.
        if kind == 1 and cls == 2:
            ok = abs(seconds(dt.time.fromisoformat(iso)) - seconds(v)) <= 0.001
        elif kind == 1 and cls == 3:
            ok = abs(seconds(dt.datetime.fromisoformat(iso).time()) - seconds(v)) <= 0.001
    if not ok:
        bad.append(('differs', key, ours[key], v))
for b in bad[:20]:
    print(*b)
print('compared', len(theirs), 'cells,', len(bad), 'differences')
)PY";

// Names and cell texts go into the dump as hex, because a tab or line break inside a cell would
// otherwise split the tab-separated line. The comparer turns them back with bytes.fromhex and
// decodes UTF-8.
std::string hex(const char* text, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be negative and index
    // outside the digits; as unsigned it gives "c3".
    const uint8_t b = static_cast<uint8_t>(text[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Our reading of every kept sheet, in the comparer's line form.
std::string dump_workbook(const std::string& path, std::string* failure) {
  // Errors are reported through `failure`, which must be empty on entry: an empty string
  // afterwards means that the dump is complete.
  XlsxPackage package;
  const Status opened = xlsx_package_open(path.c_str(), package);
  if (!opened.ok()) {
    *failure = "open " + std::to_string(static_cast<int>(opened.code));
    return "";
  }
  // The comparer checks both figures against openpyxl's sheet list. For the workbook of 70 sheets
  // they must be 64 and 6.
  std::string out = "meta\tsheets\t" + std::to_string(package.sheet_count) + "\nmeta\tbeyond\t" +
                    std::to_string(package.sheets_beyond_limit) + "\n";
  for (uint32_t s = 0; s < package.sheet_count; ++s) {
    out += "meta\tname" + std::to_string(s) + "\t" + hex(package.sheets[s].name, std::strlen(package.sheets[s].name)) +
           "\n";
    XlsxSheetReader* reader = nullptr;
    const Status status = xlsx_sheet_open(package, s, &reader);
    if (!status.ok()) {
      *failure = "sheet " + std::to_string(s) + " open " + std::to_string(static_cast<int>(status.code));
      // Leaves the loop instead of returning, so that the package is still closed below.
      break;
    }
    for (;;) {
      // 1 means that a row is ready in the reader, 0 the end of the sheet, and a negative value is
      // an error code with its sign turned.
      const int32_t got = xlsx_sheet_next_row(*reader);
      if (got < 0) *failure = "sheet " + std::to_string(s) + " row " + std::to_string(-got);
      if (got <= 0) break;
      for (uint32_t i = 0; i < reader->cell_count; ++i) {
        const XlsxCell& c = reader->cells[i];
        // openpyxl's side leaves out cells without a value. A formatted but empty cell written
        // here would show up as "only ours".
        if (c.kind == kXlsxEmpty) continue;
        // Keeps the seventh field filled, which the comparer reads for every cell. A number whose
        // serial cannot be turned into text keeps the dash too, and that matches no date.
        std::string iso = "-";
        if (c.kind == kXlsxNumber && c.date_class != 0) {
          char text[48];
          uint64_t length = 0;
          bool day60 = false;
          if (xlsx_serial_to_text(c.text, c.text_length, c.date_class, package.date1904 != 0, text, sizeof text,
                                  &length, &day60)) {
            iso.assign(text, length);
          }
        }
        // The reader counts rows and columns from 0, openpyxl from 1, so the reader's cell 0, 0 is
        // written as 1, 1.
        out += std::to_string(s) + "\t" + std::to_string(reader->row_index + 1) + "\t" + std::to_string(c.column + 1) +
               "\t" + std::to_string(c.kind) + "\t" + std::to_string(c.date_class) + "\t" + hex(c.text, c.text_length) +
               "\t" + iso + "\n";
      }
    }
    // Reached after a failed row as well, so the reader is closed before the check below ends the
    // loop over the sheets.
    xlsx_sheet_close(reader);
    if (!failure->empty()) break;
  }
  xlsx_package_close(package);
  return out;
}

TEST(XlsxOpenpyxl, EveryCellAsOpenpyxlReadsIt) {
  std::string probe;
  // The import is tried in a separate process. Its error text goes into `probe`, and a nonzero
  // exit skips the test, so a machine without openpyxl does not report a failure.
  if (command_output(std::string(ZEQ_PYTHON) + " -c 'import openpyxl' 2>&1", &probe) != 0) {
    GTEST_SKIP() << "openpyxl is not installed (Debian package python3-openpyxl)";
  }
  // One folder per process: two test runs on one machine must not remove
  // each other's workbooks.
  const std::string dir = ::testing::TempDir() + "/zeq_xlsx_openpyxl." + std::to_string(getpid());
  std::string ignored;
  command_output("rm -rf " + dir + " && mkdir -p " + dir, &ignored);
  // The whole output must be the one line "made". If the script stops halfway, the test ends here
  // and does not compare half a set of workbooks.
  ASSERT_EQ(run_python_over("xlsx_make", kMakeWorkbooks, "", dir), std::vector<std::string>{"made"});
  for (const char* book : {"basic.xlsx", "dates1900.xlsx", "dates1904.xlsx", "sheets70.xlsx", "big.xlsx"}) {
    const std::string path = dir + "/" + book;
    std::string failure;
    const std::string dump = dump_workbook(path, &failure);
    // Checked before the comparison, because a dump that broke off would drown the real cause in
    // missing cells.
    ASSERT_EQ(failure, "") << book;
    const std::vector<std::string> lines = run_python_over("xlsx_compare", kCompare, dump, path);
    ASSERT_FALSE(lines.empty()) << book;
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // The blank before the 0 matters: "10 differences" contains "0 differences" but not " 0
    // differences".
    EXPECT_NE(lines.back().find(" 0 differences"), std::string::npos) << book << "\n" << all;
    // The summary must stand alone. A wrong sheet count or sheet name prints a line without
    // raising the number of differences, so the check above would miss it.
    EXPECT_EQ(lines.size(), 1u) << book << "\n" << all;
  }
  // An ASSERT that fails above returns before this line and leaves the workbooks in place; failed
  // EXPECTs still reach it.
  command_output("rm -rf " + dir, &ignored);
}

}  // namespace
}  // namespace zeq
