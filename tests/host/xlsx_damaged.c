/* Damaged workbooks through libzeq.so, as a host meets a forged or broken
 * file: openpyxl writes a workbook, then copies of it get one bit of the
 * worksheet's deflated data flipped at the start, inside and near the end,
 * or lose the data's tail. Each import fails (malformed data, or a checksum
 * that differs once data still decodes), says why, and leaves no table
 * behind; the intact workbook then imports every row. Returns 0 when every
 * check holds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char dir[512];

static const char* kScript =
    "import openpyxl, struct, sys, zipfile\n"
    "d = sys.argv[1]\n"
    "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 's'; ws.append(['n', 'note'])\n"
    "for i in range(3000): ws.append([i, 'note %d' % (i * 7 % 1000)])\n"
    "wb.save(d + '/book.xlsx')\n"
    "data = open(d + '/book.xlsx', 'rb').read()\n"
    "info = zipfile.ZipFile(d + '/book.xlsx').getinfo('xl/worksheets/sheet1.xml')\n"
    "n, e = struct.unpack('<HH', data[info.header_offset + 26:info.header_offset + 30])\n"
    "start = info.header_offset + 30 + n + e; size = info.compress_size\n"
    "for k, at in enumerate([start, start + size // 3, start + size // 2, start + size - 8]):\n"
    "    b = bytearray(data); b[at] ^= 0x10; open('%s/flip%d.xlsx' % (d, k), 'wb').write(b)\n"
    "b = bytearray(data); b[start + size // 2:start + size] = bytes(size - size // 2)\n"
    "open(d + '/cut.xlsx', 'wb').write(b)\n";

static int make_books(void) {
  char script[600], command[1400];
  snprintf(script, sizeof script, "%s/damage.py", dir);
  FILE* f = fopen(script, "w");
  if (f == NULL) return 0;
  fputs(kScript, f);
  fclose(f);
  snprintf(command, sizeof command, "/usr/bin/python3 '%s' '%s'", script, dir);
  return system(command) == 0;
}

static int32_t import_book(ZeqDb* db, const char* name, ZeqImportReport* report) {
  char path[700];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  ZeqXlsxImportOptions options;
  memset(&options, 0, sizeof options);
  options.sheet_index = -1;
  options.header_mode = -1;
  options.create_if_missing = 1;
  return zeq_xlsx_import(db, path, "notes", NULL, 0, &options, report);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "xlsx_damaged")) return 1;
  CHECK(make_books());
  char path[600];
  snprintf(path, sizeof path, "%s/target.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  const int32_t tables = zeq_table_count(db);

  const char* damaged[] = {"flip0.xlsx", "flip1.xlsx", "flip2.xlsx", "flip3.xlsx", "cut.xlsx"};
  for (size_t i = 0; i < sizeof damaged / sizeof damaged[0]; ++i) {
    ZeqImportReport report;
    CHECK(import_book(db, damaged[i], &report) < 0);
    CHECK(zeq_last_error_message(db)[0] != 0);
    CHECK(zeq_table_count(db) == tables);
  }

  ZeqImportReport report;
  CHECK(import_book(db, "book.xlsx", &report) == 0);
  CHECK(report.rows_written == 3000);
  CHECK(zeq_table_count(db) == tables + 1);
  char json[4096];
  const char* query = "from notes where [n = 2999] show [note]";
  const int64_t n = zeq_dsl_query_json(db, query, (int32_t)strlen(query), 0, 0, json, sizeof json);
  CHECK(n > 0 && strstr(json, "[[\"note 993\"]]") != NULL);

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
