/* The typed scans against a brute-force filter over the same rows: every
 * column type and comparison, typed and raw operands of every length around
 * the cell's width (a short one refused, never read past), the id column's
 * truncation and its refusal to convert NaN, infinities and 2^63, the zone
 * of datetimes, whole-second datetime operands, limits, geo boxes and radii,
 * and the refusals with their codes.
 * Returns 0 when every check holds; prints each one that fails. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

/* Rows are inserted in order into a fresh table, so the index of a row in cells is also its row
   number in the answers. */
#define ROWS 320
#define COLUMNS 9 /* n b s d t dt ms ns g */

static char dir[256];
static char path[512];

/* The test's own copy of a stored value. Which members count depends on the column: a number cell
   uses number, a datetime cell uses the day, the time parts and the fraction. */
typedef struct Cell {
  /* 0 both for a cell set to none and for one never set; neither may appear in any answer, not
     even for !=. */
  int present;
  double number;
  int boolean;
  const char* text;
  int32_t day;
  int hour, minute, second;
  uint32_t fraction_ns; /* the stored fraction in nanoseconds */
  double lat, lon;
} Cell;

/* Static, so it starts as zeros and a skipped cell reads as not present. It is filled once and
   stays in memory, which lets main compare the reopened file with what was written before. */
static Cell cells[ROWS][COLUMNS];

static const double kNumbers[] = {-1e6, -2.5, -1, -0.001, 0, 0.001, 0.1, 1, 2.5, 10, 10.5, 1e6, 123456.789};
static const char* const kTexts[] = {"apple", "Apple", "APPLE", "banana", "Banana", "cherry", "",
                                     "a",     "ab",    "abc",   "zeta",   "Zeta",   "mango"};
/* Includes days before day 0 and neighbours such as 30 and 31 or 20000 and 20001, so that an
   ordering error of one day shows. */
static const int32_t kDays[] = {-1000, -1, 0, 1, 30, 31, 59, 365, 19744, 20000, 20001, 20256};
static const int kHours[] = {0, 1, 12, 23};
static const int kMinutes[] = {0, 30, 59};
static const int kSeconds[] = {0, 1, 59};
static const uint32_t kMillis[] = {0, 1, 500, 999};
static const uint32_t kNanos[] = {0, 1, 500000000, 999999999};

#define PICK(array) array[rand() % (int)(sizeof array / sizeof array[0])]
/* The cast to int keeps comparisons with the int loop counters signed. */
#define COUNT(array) (int)(sizeof array / sizeof array[0])

/* Also takes ints and 32-bit unsigned values: a double holds all of them exactly, so no order is
   lost in the conversion. */
static int three(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }
/* Turns an order of -1, 0 or 1 into the answer for an operator code: 0 is ==, 1 is !=, 2 is >, 3
   is >=, 4 is < and 5 is <=. With a cell below the operand the order is -1, so codes 1, 4 and 5
   hold. */
static int verdict(int op, int order) {
  switch (op) {
    case 0: return order == 0;
    case 1: return order != 0;
    case 2: return order > 0;
    case 3: return order >= 0;
    case 4: return order < 0;
    default: return order <= 0;
  }
}

/* Compares byte by byte with only A to Z folded, which is enough for kTexts. The terminator takes
   part as 0, so a prefix sorts first: for "ab" and "abc" the third step compares 0 with 'c' and
   gives -1. Folding beyond ASCII is checked by folded_texts with fixed counts instead. */
static int fold_order(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

/* The operand of a brute-force comparison. */
typedef struct Operand {
  double number;
  int boolean;
  const char* text;
  int32_t day;
  int hour, minute, second;
  /* 0 for an operand in whole seconds; the cell's fraction is then left out of the comparison, not
     compared with zero. */
  int has_fraction;
  uint32_t fraction_ns;
} Operand;

/* Gives the order of a cell relative to the operand for columns 0 to 7. Points have no order here;
   geo filters them itself. */
static int cell_order(int column, const Cell* c, const Operand* o) {
  switch (column) {
    case 0: return three(c->number, o->number);
    case 1: return three(c->boolean, o->boolean);
    case 2: return fold_order(c->text, o->text);
    case 3: return three(c->day, o->day);
    case 4: {
      /* Seconds since midnight make one number of the three parts: 12:30:01 becomes 45001. */
      const int a = c->hour * 3600 + c->minute * 60 + c->second, b = o->hour * 3600 + o->minute * 60 + o->second;
      return three(a, b);
    }
    default: {
      if (c->day != o->day) return three(c->day, o->day);
      const int a = c->hour * 3600 + c->minute * 60 + c->second, b = o->hour * 3600 + o->minute * 60 + o->second;
      if (a != b) return three(a, b);
      /* A cell at 12:30:01.999 equals the whole-second operand 12:30:01, so >= and <= take it and
         > does not. Against 12:30:01.500 it is greater. Cells of the plain datetime column have
         fraction 0. */
      return o->has_fraction ? three(c->fraction_ns, o->fraction_ns) : 0;
    }
  }
}

/* The rows the scan must give: present cells that compare, in row order. */
static int brute(int column, int op, const Operand* o, uint64_t* out) {
  /* The output needs room for ROWS entries, since every row may match. Rows are visited upwards,
     so the result is already sorted as same_rows needs it. */
  int n = 0;
  for (int r = 0; r < ROWS; ++r) {
    if (cells[r][column].present && verdict(op, cell_order(column, &cells[r][column], o))) out[n++] = (uint64_t)r;
  }
  return n;
}

static int cmp_u64(const void* a, const void* b) {
  /* Compares instead of subtracting: a 64-bit difference would not fit the int that qsort expects. */
  const uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

/* Limits the printed details to 20 cases per pass; CHECK still counts every case after that. */
static int failed_cases = 0;

/* The scan's answer against the expected rows (the order of pages is the
 * scan's own, so both are sorted). Frees the scan's array. */
static void same_rows(const char* what, int column, int op, int32_t answer, uint64_t* ids, int32_t count,
                      uint64_t* expected, int n) {
  if (answer == 0 && count > 0) qsort(ids, (size_t)count, sizeof *ids, cmp_u64);
  /* The order of the tests matters: memcmp runs only once the counts are known to agree, so it
     stays within both arrays. An empty answer must come with a NULL array, not just a count of 0. */
  const int ok = answer == 0 && count == n && (n == 0 ? ids == NULL : memcmp(ids, expected, sizeof *ids * n) == 0);
  if (!ok && failed_cases++ < 20) {
    fprintf(stderr, "%s column %d op %d: answer %d count %d, expected %d\n", what, column, op, answer, count, n);
  }
  CHECK(ok);
  zeq_scan_free(ids);
}

/* Writes the random rows through the typed setters and records each value in cells, the model for
   the brute-force filters. The column order of the table must match the column numbers used in the
   switch here and in cell_order. */
static void fill(ZeqDb* db) {
  CHECK(exec(db,
             "table/create ty [n: number b: bool s: text d: date t: time dt: datetime ms: datetime/ms "
             "ns: datetime/ns g: geo-point]") == 0);
  /* A fixed seed repeats the same rows on the same C library, so a failing case can be run again. */
  srand(41);
  for (int r = 0; r < ROWS; ++r) {
    CHECK(zeq_row_create(db, "ty") == 0);
    for (int c = 0; c < COLUMNS; ++c) {
      Cell* cell = &cells[r][c];
      /* About one cell in ten is set to none and one in ten is left unset; the rest get a value.
         Both kinds of missing cell keep present at 0. */
      const int kind = rand() % 10; /* 0: none, 1: never set, else a value */
      if (kind == 0) CHECK(zeq_set_none(db, c) == 0);
      if (kind <= 1) continue;
      cell->present = 1;
      /* The day and time parts are drawn for every column, though only the date and time columns
         use them. */
      cell->day = PICK(kDays);
      cell->hour = PICK(kHours);
      cell->minute = PICK(kMinutes);
      cell->second = PICK(kSeconds);
      switch (c) {
        case 0:
          cell->number = PICK(kNumbers);
          CHECK(zeq_set_number(db, c, cell->number) == 0);
          break;
        case 1:
          cell->boolean = rand() % 2;
          CHECK(zeq_set_bool(db, c, cell->boolean) == 0);
          break;
        case 2:
          cell->text = PICK(kTexts);
          CHECK(zeq_set_text(db, c, cell->text) == 0);
          break;
        case 3: CHECK(zeq_set_date(db, c, cell->day) == 0); break;
        case 4:
          CHECK(zeq_set_time(db, c, (uint8_t)cell->hour, (uint8_t)cell->minute, (uint8_t)cell->second) == 0);
          break;
        case 5:
          CHECK(zeq_set_date_time(db, c, cell->day, (uint32_t)cell->hour, (uint32_t)cell->minute,
                                  (uint32_t)cell->second) == 0);
          break;
        case 6: {
          const uint32_t ms = PICK(kMillis);
          /* Milliseconds are kept as nanoseconds so that one comparison serves both columns: 999
             becomes 999000000, which still fits 32 bits. */
          cell->fraction_ns = ms * 1000000u;
          CHECK(zeq_set_date_time_ms(db, c, cell->day, (uint32_t)cell->hour, (uint32_t)cell->minute,
                                     (uint32_t)cell->second, ms) == 0);
          break;
        }
        case 7:
          cell->fraction_ns = PICK(kNanos);
          CHECK(zeq_set_date_time_ns(db, c, cell->day, (uint32_t)cell->hour, (uint32_t)cell->minute,
                                     (uint32_t)cell->second, cell->fraction_ns) == 0);
          break;
        default:
          /* Latitudes run from -80.00 to 79.99 and longitudes from -170.00 to 169.99 in steps of
             0.01, so no point lies at a pole or on the 180 degree line. */
          cell->lat = (double)(rand() % 16000) / 100.0 - 80.0;
          cell->lon = (double)(rand() % 34000) / 100.0 - 170.0;
          CHECK(zeq_set_geo(db, c, cell->lat, cell->lon) == 0);
          break;
      }
    }
    /* The returned number must be r; the brute-force filters rely on this to name rows by their
       index in cells. */
    CHECK(zeq_insert_row(db) == r);
  }
}

/* Scratch space for the expected rows of one case, overwritten by the next. */
static uint64_t expected[ROWS];

/* Runs each operator over operands that hit stored values and operands that fall between them,
   with limit 0 for the whole answer. It only reads the table, so main can repeat it after the
   reopen. */
static void typed_against_brute(ZeqDb* db) {
  for (int op = 0; op <= 5; ++op) {
    uint64_t* ids;
    int32_t count;
    Operand o;
    for (int i = 0; i < COUNT(kNumbers); ++i) {
      /* The second probe falls between stored values: 0 + 0.0005 lies below the stored 0.001, so
         == finds nothing while the ordered operators must split the rows there. */
      const double probes[] = {kNumbers[i], kNumbers[i] + 0.0005};
      for (int p = 0; p < 2; ++p) {
        memset(&o, 0, sizeof o);
        o.number = probes[p];
        const int32_t a = zeq_scan_number(db, "ty", "n", op, o.number, 0, &ids, &count);
        /* brute runs while the arguments are evaluated, so expected is filled before same_rows
           reads it, in whatever order the arguments are taken. */
        same_rows("number", 0, op, a, ids, count, expected, brute(0, op, &o, expected));
      }
    }
    for (int v = 0; v <= 2; ++v) {
      memset(&o, 0, sizeof o);
      o.boolean = v != 0;
      /* The third round passes 7: any non-zero operand must act as true. */
      const int32_t a = zeq_scan_bool(db, "ty", "b", op, v == 2 ? 7 : v, 0, &ids, &count);
      same_rows("bool", 1, op, a, ids, count, expected, brute(1, op, &o, expected));
    }
    /* Among these are another casing of a stored word, the stored empty text, prefixes such as
       "man" of "mango", "abcd" just past "abc", and "ZZZ", which sorts after every stored text. */
    const char* const probes[] = {"APPLE", "banana", "", "b", "ZZZ", "abcd", "Cherry", "man"};
    for (int i = 0; i < COUNT(probes); ++i) {
      memset(&o, 0, sizeof o);
      o.text = probes[i];
      const int32_t a = zeq_scan_text(db, "ty", "s", op, o.text, 0, &ids, &count);
      same_rows("text", 2, op, a, ids, count, expected, brute(2, op, &o, expected));
    }
    for (int i = 0; i < COUNT(kDays); ++i) {
      memset(&o, 0, sizeof o);
      /* Every second operand is moved one day on: 20000 becomes 20001, which is also in the list,
         while 365 becomes 366, which is not. */
      o.day = kDays[i] + (i % 2);
      const int32_t a = zeq_scan_date(db, "ty", "d", op, o.day, 0, &ids, &count);
      same_rows("date", 3, op, a, ids, count, expected, brute(3, op, &o, expected));
    }
    for (int h = 0; h < COUNT(kHours); ++h) {
      memset(&o, 0, sizeof o);
      o.hour = kHours[h];
      o.minute = 30;
      o.second = h % 2;
      const int32_t a = zeq_scan_time(db, "ty", "t", op, o.hour, o.minute, o.second, 0, &ids, &count);
      same_rows("time", 4, op, a, ids, count, expected, brute(4, op, &o, expected));
    }
    /* Each datetime operand against each datetime column. */
    for (int column = 5; column <= 7; ++column) {
      const char* name = column == 5 ? "dt" : column == 6 ? "ms" : "ns";
      for (int i = 0; i < COUNT(kDays); i += 2) {
        /* The same second as an operand without a fraction, with 500 ms and with 1 ns. The last
           fits no millisecond cell: a cell at .000 is below it and one at .001 above it, so ==
           finds nothing in that column. */
        for (int form = 0; form < 3; ++form) {
          memset(&o, 0, sizeof o);
          o.day = kDays[i];
          o.hour = 12;
          o.minute = 30;
          o.second = 1;
          int32_t a;
          if (form == 0) {
            a = zeq_scan_datetime(db, "ty", name, op, o.day, o.hour, o.minute, o.second, 0, &ids, &count);
          } else if (form == 1) {
            o.has_fraction = 1;
            o.fraction_ns = 500000000u;
            a = zeq_scan_datetime_ms(db, "ty", name, op, o.day, o.hour, o.minute, o.second, 500, 0, &ids, &count);
          } else {
            o.has_fraction = 1;
            o.fraction_ns = 1;
            a = zeq_scan_datetime_ns(db, "ty", name, op, o.day, o.hour, o.minute, o.second, 1, 0, &ids, &count);
          }
          same_rows("datetime", column, op, a, ids, count, expected, brute(column, op, &o, expected));
        }
      }
    }
  }
}

/* Raw operands of every length around the cell: one byte short is refused
 * (and never read past: the operand sits at the end of a heap block, so
 * ASan sees any read beyond), the width and one more give the typed
 * answer. */
static void raw_lengths(ZeqDb* db) {
  /* The stored bits of a present number cell. */
  uint64_t bits = 0;
  /* Starts non-zero so that the loop runs until a read reports 0, the state of a cell that holds a
     value. */
  int32_t state = 1;
  for (int r = 0; r < ROWS && state != 0; ++r) {
    if (!cells[r][0].present) continue;
    CHECK(zeq_read_row(db, "ty", (uint64_t)r) == 0);
    CHECK(zeq_get_number_bid(db, 0, &bits, &state) == 0);
  }
  uint8_t forms[8][24];
  int widths[8];
  /* The text column is left out because its operand has no fixed width; it gets its own loop
     further down. */
  const char* names[8] = {"n", "b", "d", "t", "dt", "ms", "ns", "g"};
  memset(forms, 0, sizeof forms);
  /* The other forms overwrite their own width afterwards. What remains behind the bool, date and
     time forms is part of these bits, so the extra byte of a too long operand is not always zero
     there. */
  for (int i = 0; i < 8; ++i) memcpy(forms[i], &bits, 8); /* little-endian hosts */
  widths[0] = 8;
  forms[1][0] = 1;
  widths[1] = 1;
  const int32_t day = 20000;
  memcpy(forms[2], &day, 4);
  widths[2] = 4;
  forms[3][0] = 12, forms[3][1] = 30, forms[3][2] = 1;
  widths[3] = 3;
  /* The three datetime forms share a layout: four bytes of day, one each for hour, minute and
     second, then the fraction. Zeros in bytes 7 to 11 cover the two fraction bytes of ms, the four
     of ns and the one byte beyond. */
  for (int i = 4; i <= 6; ++i) {
    memcpy(forms[i], &day, 4);
    forms[i][4] = 12, forms[i][5] = 30, forms[i][6] = 1;
    memset(forms[i] + 7, 0, 5);
  }
  widths[4] = 7, widths[5] = 9, widths[6] = 11;
  /* Latitude first, then longitude. If row 0 has no point, both are 0, which is still a valid
     operand. */
  const double point[2] = {cells[0][8].lat, cells[0][8].lon};
  memcpy(forms[7], point, 16);
  widths[7] = 16;
  for (int i = 0; i < 8; ++i) {
    for (int op = 0; op <= 5; ++op) {
      uint64_t* reference = NULL;
      int32_t reference_count = -1;
      /* The answer at the exact width is the reference. It is sorted here because same_rows sorts
         only the scan's side. */
      CHECK(zeq_scan_raw(db, "ty", names[i], op, forms[i], widths[i], 0, 0, 0, &reference, &reference_count, NULL,
                         NULL) == 0);
      if (reference_count > 0) qsort(reference, (size_t)reference_count, sizeof *reference, cmp_u64);
      for (int length = widths[i] - 1; length <= widths[i] + 1; ++length) {
        uint8_t* operand = (uint8_t*)malloc((size_t)length + 1);
        memcpy(operand, forms[i], (size_t)length);
        /* A marker that is never dereferenced: the refusal below must replace it with NULL and the
           count with 0, so a caller never finds stale outputs. */
        uint64_t* ids = (uint64_t*)1;
        int32_t count = -1;
        const int32_t a = zeq_scan_raw(db, "ty", names[i], op, operand, length, 0, 0, 0, &ids, &count, NULL, NULL);
        /* A datetime column takes 7 bytes (whole seconds) and up. */
        const int least = i >= 4 && i <= 6 ? 7 : widths[i];
        if (length < least) {
          CHECK(a == -10001);
          CHECK(ids == NULL && count == 0);
        } else if (length >= widths[i]) {
          same_rows("raw", i, op, a, ids, count, reference, reference_count);
        } else {
          /* Reached by ms with 8 bytes and ns with 10: more than whole seconds but less than the
             full fraction. The call must succeed; which rows it gives is not compared. */
          CHECK(a == 0);
          zeq_scan_free(ids);
        }
        free(operand);
      }
      zeq_scan_free(reference);
    }
  }
  /* The raw form of a datetime matches the typed scan: 7 bytes are whole
   * seconds, 9 carry milliseconds. */
  uint64_t* typed = NULL;
  int32_t typed_count = 0;
  uint64_t* raw = NULL;
  int32_t raw_count = 0;
  CHECK(zeq_scan_datetime(db, "ty", "ms", 3, day, 12, 30, 1, 0, &typed, &typed_count) == 0);
  /* Passing 7 of the 9 bytes of the ms form drops the fraction, so >= must treat cells within
     second 12:30:01 as equal, just as the typed call does. */
  CHECK(zeq_scan_raw(db, "ty", "ms", 3, forms[5], 7, 0, 0, 0, &raw, &raw_count, NULL, NULL) == 0);
  CHECK(typed_count == raw_count);
  if (typed_count > 0 && raw_count == typed_count) {
    qsort(typed, (size_t)typed_count, 8, cmp_u64);
    qsort(raw, (size_t)raw_count, 8, cmp_u64);
    CHECK(memcmp(typed, raw, 8 * (size_t)raw_count) == 0);
  }
  zeq_scan_free(typed);
  zeq_scan_free(raw);

  /* Texts: 2 + the stated length, no less. */
  const char* word = "banana";
  const int n = (int)strlen(word);
  for (int length = 0; length <= n + 3; ++length) {
    uint8_t* operand = (uint8_t*)malloc((size_t)length + 1);
    /* A raw text starts with its length in two bytes, low byte first: "banana" is 6, 0 and then
       the letters, 8 bytes in all. Lengths 0 to 7 are refused; 8 and 9 give the same rows, the
       ninth byte being ignored. */
    uint8_t whole[16] = {(uint8_t)n, 0};
    memcpy(whole + 2, word, (size_t)n);
    memcpy(operand, whole, (size_t)length);
    uint64_t* ids = (uint64_t*)1;
    int32_t count = -1;
    const int32_t a = zeq_scan_raw(db, "ty", "s", 0, operand, length, 0, 0, 0, &ids, &count, NULL, NULL);
    if (length < n + 2) {
      CHECK(a == -10001);
      CHECK(ids == NULL && count == 0);
    } else {
      Operand o;
      memset(&o, 0, sizeof o);
      o.text = word;
      same_rows("raw text", 2, 0, a, ids, count, expected, brute(2, 0, &o, expected));
    }
    free(operand);
  }
  uint64_t* ids = NULL;
  int32_t count = 0;
  CHECK(zeq_scan_raw(db, "ty", "s", 0, NULL, 4, 0, 0, 0, &ids, &count, NULL, NULL) == -10001);
  CHECK(zeq_scan_raw(db, "ty", "n", 0, forms[0], -1, 0, 0, 0, &ids, &count, NULL, NULL) == -10001);

  /* The raw page window: pieces make the whole. */
  int32_t next = -1, total = -1;
  CHECK(zeq_scan_raw(db, "ty", "n", 1, forms[0], 8, 0, 0, 0, &ids, &count, &next, &total) == 0);
  CHECK(total >= 1 && next == total);
  zeq_scan_free(ids);
  /* A window that starts past the last page is no error: it gives no rows, and next stays at
     total. */
  CHECK(zeq_scan_raw(db, "ty", "n", 1, forms[0], 8, total + 3, 1, 0, &ids, &count, &next, &total) == 0);
  CHECK(count == 0 && next == total);
}

/* Fills idt with ids 1 to 20 and v ten times the id. It must run before zone_and_limits, which
   scans v, and before refusals, which links to this table. */
static void id_column(ZeqDb* db) {
  CHECK(exec(db, "table/create idt [id: number v: number]") == 0);
  for (int i = 1; i <= 20; ++i) {
    char text[64];
    snprintf(text, sizeof text, "insert idt [[id: %d v: %d]]", i, i * 10);
    CHECK(exec(db, text) == 1);
  }
  uint64_t* ids = NULL;
  int32_t count = 0;
  /* The row whose id is 5 is row number 4. */
  const double fives[] = {5.0, 5.9, 5.000001};
  for (int i = 0; i < 3; ++i) {
    /* The operand is cut to a whole number before the comparison, so 5.9 finds id 5 and not
       nothing. */
    CHECK(zeq_scan_number(db, "idt", "id", 0, fives[i], 0, &ids, &count) == 0);
    CHECK(count == 1 && ids != NULL && ids[0] == 4);
    zeq_scan_free(ids);
  }
  CHECK(zeq_scan_number(db, "idt", "id", 5, -0.9, 0, &ids, &count) == 0);
  CHECK(count == 0); /* truncated to 0 */
  /* 18.5 becomes 18, so >= gives ids 18, 19 and 20; without the cut only 19 and 20 would match. */
  CHECK(zeq_scan_number(db, "idt", "id", 3, 18.5, 0, &ids, &count) == 0);
  CHECK(count == 3);
  zeq_scan_free(ids);
  /* Never an undefined conversion: these match nothing, whatever the op. */
  const double wild[] = {NAN, INFINITY, -INFINITY, 9223372036854775808.0, -9223372036854775808.0, 1e300};
  /* 2^63 is one past the largest signed 64-bit value, so converting it is undefined in C. -2^63
     would fit, yet it is answered the same way. Even != gives no rows here. */
  for (int i = 0; i < COUNT(wild); ++i) {
    for (int op = 0; op <= 5; ++op) {
      ids = (uint64_t*)1;
      count = -1;
      CHECK(zeq_scan_number(db, "idt", "id", op, wild[i], 0, &ids, &count) == 0);
      CHECK(count == 0 && ids == NULL);
    }
  }
  /* Elsewhere NaN and infinities match only !=. */
  CHECK(zeq_scan_number(db, "idt", "v", 1, NAN, 0, &ids, &count) == 0);
  CHECK(count == 20);
  zeq_scan_free(ids);
  /* Every stored v is below infinity, yet <= gives no rows: only != matches such operands. */
  CHECK(zeq_scan_number(db, "idt", "v", 5, INFINITY, 0, &ids, &count) == 0);
  CHECK(count == 0);
}

/* Row 0 is 23:00 on day D - 1 and row 1 is 01:00 on day D. Two hours apart, they show whether the
   zone was applied: the same operand picks row 0 with the offset and row 1 without it. */
static void zone_and_limits(ZeqDb* db) {
  const int32_t D = 20100;
  CHECK(exec(db, "table/create zt [at: datetime am: datetime/ms]") == 0);
  CHECK(zeq_row_create(db, "zt") == 0);
  CHECK(zeq_set_date_time(db, 0, D - 1, 23, 0, 0) == 0);
  CHECK(zeq_set_date_time_ms(db, 1, D - 1, 23, 0, 0, 250) == 0);
  CHECK(zeq_insert_row(db) == 0);
  CHECK(zeq_row_create(db, "zt") == 0);
  CHECK(zeq_set_date_time(db, 0, D, 1, 0, 0) == 0);
  CHECK(zeq_set_date_time_ms(db, 1, D, 1, 0, 0, 0) == 0);
  CHECK(zeq_insert_row(db) == 1);
  uint64_t* ids = NULL;
  int32_t count = 0;
  /* The offset is in minutes and is taken off the operand: 01:00 on day D less 120 minutes is
     23:00 on day D - 1. The cells were written before it was set and stay as they are. */
  CHECK(zeq_set_timezone_offset(db, 120) == 0);
  CHECK(zeq_scan_datetime(db, "zt", "at", 0, D, 1, 0, 0, 0, &ids, &count) == 0);
  CHECK(count == 1 && ids != NULL && ids[0] == 0);
  zeq_scan_free(ids);
  /* Whole seconds only: the 250 ms cell equals a datetime operand. */
  CHECK(zeq_scan_datetime(db, "zt", "am", 0, D, 1, 0, 0, 0, &ids, &count) == 0);
  CHECK(count == 1 && ids != NULL && ids[0] == 0);
  zeq_scan_free(ids);
  /* With a millisecond operand the fraction counts: 23:00:00.000 after the move is not the stored
     23:00:00.250, so only the 250 ms operand below finds the row. */
  CHECK(zeq_scan_datetime_ms(db, "zt", "am", 0, D, 1, 0, 0, 0, 0, &ids, &count) == 0);
  CHECK(count == 0);
  CHECK(zeq_scan_datetime_ms(db, "zt", "am", 0, D, 1, 0, 0, 250, 0, &ids, &count) == 0);
  CHECK(count == 1);
  zeq_scan_free(ids);
  /* Out-of-range parts are used as given: no zone move. */
  CHECK(zeq_scan_datetime(db, "zt", "at", 0, D, 25, 0, 0, 0, &ids, &count) == 0);
  CHECK(count == 0);
  CHECK(zeq_clear_timezone_offset(db) == 0);
  CHECK(zeq_scan_datetime(db, "zt", "at", 0, D, 1, 0, 0, 0, &ids, &count) == 0);
  CHECK(count == 1 && ids != NULL && ids[0] == 1);
  zeq_scan_free(ids);

  /* Limits: the first three matches of the whole answer. */
  uint64_t* all = NULL;
  int32_t all_count = 0;
  CHECK(zeq_scan_number(db, "idt", "v", 3, 0.0, 0, &all, &all_count) == 0);
  CHECK(all_count == 20);
  CHECK(zeq_scan_number(db, "idt", "v", 3, 0.0, 3, &ids, &count) == 0);
  /* 24 bytes are three row numbers. Neither array is sorted first, because the limited answer must
     be the start of the full one in the scan's own order. */
  CHECK(count == 3 && all != NULL && ids != NULL && memcmp(ids, all, 24) == 0);
  zeq_scan_free(ids);
  /* A negative limit means no limit, as 0 does. */
  CHECK(zeq_scan_number(db, "idt", "v", 3, 0.0, -4, &ids, &count) == 0);
  CHECK(count == 20);
  zeq_scan_free(ids);
  zeq_scan_free(all);
}

static void geo(ZeqDb* db) {
  /* Each box is lowest and highest latitude, then lowest and highest longitude, all edges
     included. The third takes every present point; the last is a single point, which is allowed
     because low may equal high. */
  const double boxes[][4] = {{-10, 10, -20, 20}, {0, 80, -170, 0}, {-90, 90, -180, 180}, {5, 5, 5, 5}};
  for (int b = 0; b < COUNT(boxes); ++b) {
    uint64_t* ids = NULL;
    int32_t count = 0;
    const int32_t a = zeq_scan_geo_box(db, "ty", "g", boxes[b][0], boxes[b][1], boxes[b][2], boxes[b][3], 0, &ids,
                                       &count);
    int n = 0;
    for (int r = 0; r < ROWS; ++r) {
      const Cell* c = &cells[r][8];
      if (c->present && c->lat >= boxes[b][0] && c->lat <= boxes[b][1] && c->lon >= boxes[b][2] &&
          c->lon <= boxes[b][3]) {
        expected[n++] = (uint64_t)r;
      }
    }
    /* The box index stands in the place of the operator, only to name the case in the printed
       line. */
    same_rows("geo box", 8, b, a, ids, count, expected, n);
  }
  /* Around a stored point, near a pole, across 180 degrees. */
  const double centres[][2] = {{cells[0][8].lat, cells[0][8].lon}, {79.0, 169.0}, {0.5, 179.5}, {-85.0, 0.0}};
  const double radii[] = {1.0, 500.0, 1500.0, 3000.0};
  /* One loop covers all 16 pairs: the quotient picks the centre and the remainder the radius. For
     i = 6 that is centre 1 and radius 1500. */
  for (int i = 0; i < COUNT(radii) * COUNT(centres); ++i) {
    const double lat0 = centres[i / COUNT(radii)][0], lon0 = centres[i / COUNT(radii)][1];
    uint64_t* ids = NULL;
    int32_t count = 0;
    const double radius = radii[i % COUNT(radii)];
    const int32_t a = zeq_scan_geo_radius(db, "ty", "g", lat0, lon0, radius, 0, &ids, &count);
    int n = 0;
    const double k = 0.017453292519943295;
    for (int r = 0; r < ROWS; ++r) {
      const Cell* c = &cells[r][8];
      if (!c->present) continue;
      /* The longitude difference needs no wrapping at 180 degrees: from 179.5 to -170 it is
         -349.5, and the squared sine of half of that equals the one for half of 10.5. */
      const double s1 = sin((c->lat - lat0) * k / 2), s2 = sin((c->lon - lon0) * k / 2);
      const double h = s1 * s1 + cos(lat0 * k) * cos(c->lat * k) * s2 * s2;
      /* The haversine distance is twice the sphere's radius times the arc sine, so 12742 stands
         for a radius of 6371 km and the radii above are in kilometres. */
      const double d = 12742.0 * asin(sqrt(h));
      /* Keep clear of the rounding edge. */
      if (fabs(d - radius) < 1e-6) continue;
      if (d <= radius) expected[n++] = (uint64_t)r;
    }
    same_rows("geo radius", 8, i, a, ids, count, expected, n);
  }
}

/* Texts beyond ASCII fold too: the Kelvin sign is a k, and a longer text
 * past an equal prefix is greater whatever its tail holds. */
static void folded_texts(ZeqDb* db) {
  CHECK(exec(db, "table/create ft [w: text]") == 0);
  /* The first word is the Kelvin sign, three bytes in UTF-8 against one for k, so equal texts may
     differ in byte length and a scan cannot rule out a match by length alone. */
  const char* const words[] = {"\xE2\x84\xAA", "k", "K", "\xC3\x84rger", "\xC3\xA4rger", "kz", "k\xC3\xA4"};
  for (int i = 0; i < COUNT(words); ++i) {
    CHECK(zeq_row_create(db, "ft") == 0);
    CHECK(zeq_set_text(db, 0, words[i]) == 0);
    CHECK(zeq_insert_row(db) == i);
  }
  /* The counts follow from the seven words. Three equal k, which leaves four for !=. Those four
     are also greater, since a-umlaut sorts after every ASCII letter; for the same reason only the
     three k forms are below "kz". */
  const struct {
    const char* operand;
    int op;
    int32_t count;
  } cases[] = {{"k", 0, 3}, {"K", 1, 4}, {"k", 2, 4}, {"\xC3\x84RGER", 0, 2}, {"kz", 4, 3}, {"k\xC3\x84", 0, 1}};
  for (int i = 0; i < COUNT(cases); ++i) {
    uint64_t* ids = NULL;
    int32_t count = -1;
    CHECK(zeq_scan_text(db, "ft", "w", cases[i].op, cases[i].operand, 0, &ids, &count) == 0);
    if (count != cases[i].count) fprintf(stderr, "folded case %d: %d rows\n", i, (int)count);
    CHECK(count == cases[i].count);
    zeq_scan_free(ids);
  }
}

/* Argument errors give -10001, an unknown table -11301, an unknown column -11302 and an operand of
   the wrong kind -11401. Host code may depend on telling these apart. */
static void refusals(ZeqDb* db) {
  uint64_t* ids = (uint64_t*)1;
  int32_t count = -1;
  CHECK(zeq_scan_number(db, "ty", "n", 6, 1.0, 0, &ids, &count) == -10001);
  CHECK(ids == NULL && count == 0);
  CHECK(zeq_scan_number(db, "ty", "n", -1, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_number(db, "ty", "n", 0, 1.0, 0, NULL, &count) == -10001);
  CHECK(zeq_scan_number(db, "ty", "n", 0, 1.0, 0, &ids, NULL) == -10001);
  CHECK(zeq_scan_number(db, NULL, "n", 0, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_number(db, "ty", NULL, 0, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_number(NULL, "ty", "n", 0, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_number(db, "nope", "n", 0, 1.0, 0, &ids, &count) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_scan_number(db, "ty", "nope", 0, 1.0, 0, &ids, &count) == -11302);
  CHECK(zeq_scan_text(db, "ty", "s", 0, NULL, 0, &ids, &count) == -10001);
  char text[1026];
  memset(text, 'a', sizeof text);
  /* 1025 bytes are refused; moving the terminator one place down leaves 1024, the longest operand
     accepted, which simply matches nothing. */
  text[1025] = 0;
  CHECK(zeq_scan_text(db, "ty", "s", 0, text, 0, &ids, &count) == -10001);
  text[1024] = 0;
  CHECK(zeq_scan_text(db, "ty", "s", 0, text, 0, &ids, &count) == 0);
  CHECK(count == 0);
  /* A thousand times a word, and past what a length prefix holds. */
  char* huge = (char*)malloc(70001);
  memset(huge, 'a', 70000);
  huge[70000] = 0;
  CHECK(zeq_scan_text(db, "ty", "s", 0, huge, 0, &ids, &count) == -10001);
  CHECK(ids == NULL && count == 0);
  free(huge);
  /* Kinds the column's type does not compare with. */
  CHECK(zeq_scan_text(db, "ty", "n", 0, "1", 0, &ids, &count) == -11401);
  CHECK(zeq_scan_bool(db, "ty", "d", 0, 1, 0, &ids, &count) == -11401);
  CHECK(zeq_scan_number(db, "ty", "s", 0, 1.0, 0, &ids, &count) == -11401);
  /* A date is not widened to a datetime, nor is a time matched against the time part of one; both
     are refused as the wrong kind. */
  CHECK(zeq_scan_date(db, "ty", "dt", 0, 1, 0, &ids, &count) == -11401);
  CHECK(zeq_scan_time(db, "ty", "dt", 0, 1, 2, 3, 0, &ids, &count) == -11401);
  CHECK(zeq_scan_datetime(db, "ty", "d", 0, 1, 2, 3, 4, 0, &ids, &count) == -11401);
  CHECK(zeq_scan_number(db, "ty", "g", 0, 1.0, 0, &ids, &count) == -11401);
  /* Geo bounds. */
  CHECK(zeq_scan_geo_box(db, "ty", "g", 10, 5, 0, 1, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_box(db, "ty", "g", -91, 5, 0, 1, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_box(db, "ty", "g", 0, 5, 2, 1, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_box(db, "ty", "g", 0, 5, 0, 181, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_box(db, "ty", "g", NAN, 5, 0, 1, 0, &ids, &count) == -10001);
  /* The geo scans report a column of another type as an argument error, -10001, and not as the
     -11401 of the typed comparisons. */
  CHECK(zeq_scan_geo_box(db, "ty", "n", 0, 5, 0, 1, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_box(db, "ty", "g", 0, 5, 0, 1, 0, NULL, &count) == -10001);
  /* The radius must be above zero, unlike a box, which may shrink to one point. */
  CHECK(zeq_scan_geo_radius(db, "ty", "g", 0, 0, 0.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_radius(db, "ty", "g", 91, 0, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_radius(db, "ty", "g", 0, -181, 1.0, 0, &ids, &count) == -10001);
  CHECK(zeq_scan_geo_radius(db, "ty", "b", 0, 0, 1.0, 0, &ids, &count) == -10001);
  /* A link column. */
  CHECK(exec(db, "table/create lk [to_link: link idt]") == 0);
  const uint8_t eight[8] = {0};
  CHECK(zeq_scan_raw(db, "lk", "to_link", 0, eight, 8, 0, 0, 0, &ids, &count, NULL, NULL) == -10001);
  /* A success keeps the handle's code at 0. */
  CHECK(zeq_scan_number(db, "ty", "n", 0, 1.0, 0, &ids, &count) == 0);
  /* The call before this one on the handle was refused, so 0 shows that a success clears the old
     code. */
  CHECK(zeq_last_error(db) == 0);
  zeq_scan_free(ids);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "typed-scans")) return 1;
  snprintf(path, sizeof path, "%s/t.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  fill(db);
  typed_against_brute(db);
  raw_lengths(db);
  id_column(db);
  zone_and_limits(db);
  geo(db);
  folded_texts(db);
  refusals(db);
  /* The same answers after a reopen. */
  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db != NULL) {
    /* Starts the limit on printed cases afresh, so failures after the reopen are shown even if the
       first pass used it up. */
    failed_cases = 0;
    typed_against_brute(db);
    zeq_close(db);
  }
  host_remove_dir(dir);
  return host_exit_status();
}
