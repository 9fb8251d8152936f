/* The HTML, directory and query exports as a host calls them through
 * libzeq.so: the typed options and reports, the exact bytes of a small
 * page with a coloured cell, a stop from the progress callback that leaves
 * the file at the path as it was, a folder of pages with its index, one
 * query as CSV and as HTML, and the refusals with their messages. Returns 0
 * when every check holds. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "host_support.h"
#include "zeq.h"

static size_t read_file(const char* path, char* out, size_t capacity) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return (size_t)-1;
  size_t n = fread(out, 1, capacity - 1, f);
  fclose(f);
  out[n] = 0;
  return n;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static int32_t stop_at_first(void* user, const char* stage, uint64_t done, uint64_t total) {
  int* calls = (int*)user;
  ++*calls;
  CHECK(strcmp(stage, "html_export") == 0);
  CHECK(done == 0 && total == 0);
  return 0;
}

static const char kHead[] =
    "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>t&amp;x</title>\n<style>\n"
    "body{font-family:system-ui,'Segoe UI',sans-serif;margin:24px}\n"
    "table{border-collapse:collapse;margin-bottom:24px}\n"
    "caption{text-align:left;font-weight:600;padding:4px 0 8px}\n"
    "th,td{border:1px solid #d7d7d7;padding:4px 10px;font-size:14px}\n"
    "th{background:#f2f2f2;text-align:left}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "</style>\n</head>\n<body>\n";

int main(void) {
  CHECK(sizeof(ZeqHtmlExportReport) == 344);
  CHECK(sizeof(ZeqDirExportReport) == 352);
  CHECK(sizeof(ZeqQueryExportReport) == 336);
  char dir[256], db_path[512], out[512], folder[512], path[640];
  if (!host_fresh_dir(dir, sizeof dir, "html_export")) return 1;
  snprintf(db_path, sizeof db_path, "%s/db.zeq", dir);
  snprintf(out, sizeof out, "%s/page.html", dir);
  snprintf(folder, sizeof folder, "%s/folder", dir);
  ZeqDb* db = zeq_create(db_path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create items [name: text qty: number]") >= 0);
  CHECK(exec(db, "insert items [[name: \"a<b\" qty: 2] [name: \"c\" qty: 20]]") >= 0);
  const char* sheet = "yellow.2: qty > 10";
  CHECK(zeq_colors_set_sheet(db, "items", sheet, (int32_t)strlen(sheet)) == 0);
  CHECK(zeq_colors_set_enabled(db, "items", 1) == 0);

  /* One query, captioned by the host, as one exact page. */
  ZeqQueryExportReport query_report;
  memset(&query_report, 0x7F, sizeof query_report);
  CHECK(zeq_query_export(db, 2, "from items", -1, "t&x", out, &query_report) == 0);
  CHECK(query_report.rows_written == 2);
  CHECK(query_report.message[0] == 0);
  char bytes[8192], expected[8192];
  snprintf(expected, sizeof expected,
           "%s<table>\n<caption>t&amp;x</caption>\n<thead><tr><th>name</th><th>qty</th></tr></thead>\n<tbody>\n"
           "<tr><td>a&lt;b</td><td class=\"n\">2</td></tr>\n"
           "<tr><td>c</td><td class=\"n\">20</td></tr>\n"
           "</tbody>\n</table>\n</body>\n</html>\n",
           kHead);
  CHECK(read_file(out, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strcmp(bytes, expected) == 0);

  /* The table itself: its colour rule colours the second quantity. */
  const char* names[] = {"items"};
  ZeqHtmlExportReport report;
  memset(&report, 0x7F, sizeof report);
  CHECK(zeq_html_export(db, names, 1, out, NULL, &report) == 0);
  CHECK(report.rows_written == 2 && report.sources_written == 1 && report.notes == 0);
  CHECK(read_file(out, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strstr(bytes, "<tr><td>c</td><td class=\"n\" style=\"background:rgba(232,147,12,0.24);\">20</td></tr>") !=
        NULL);
  ZeqHtmlExportOptions options;
  memset(&options, 0, sizeof options);
  options.version = 1;
  options.no_colors = 1;
  CHECK(zeq_html_export(db, names, 1, out, &options, &report) == 0);
  CHECK(read_file(out, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strstr(bytes, "style=\"") == NULL);

  /* A stop from the callback leaves what was at the path. */
  char insert[16384] = "insert items [";
  for (int i = 0; i < 300; ++i) strcat(insert, "[name: \"n\" qty: 1]");
  strcat(insert, "]");
  CHECK(exec(db, insert) >= 0);
  write_file(out, "old page");
  int calls = 0;
  options.no_colors = 0;
  options.progress = stop_at_first;
  options.progress_user = &calls;
  CHECK(zeq_html_export(db, names, 1, out, &options, &report) == -60001);
  CHECK(calls == 1);
  CHECK(strcmp(report.message, "html export: cancelled") == 0);
  CHECK(strcmp(zeq_last_error_message(db), "html export: cancelled") == 0);
  CHECK(read_file(out, bytes, sizeof bytes) == 8 && strcmp(bytes, "old page") == 0);

  /* A folder of pages with its index; a second run refuses. */
  CHECK(mkdir(folder, 0700) == 0);
  ZeqDirExportOptions dir_options;
  memset(&dir_options, 0, sizeof dir_options);
  dir_options.version = 1;
  dir_options.format = 1;
  ZeqDirExportReport dir_report;
  CHECK(zeq_dir_export(db, NULL, 0, folder, &dir_options, &dir_report) == 0);
  CHECK(dir_report.files_written == 1 && dir_report.rows_written == 302);
  snprintf(path, sizeof path, "%s/index.html", folder);
  CHECK(read_file(path, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strstr(bytes, "<tr><td><a href=\"items.html\">items</a></td><td>Table</td><td class=\"n\">302</td></tr>\n") !=
        NULL);
  snprintf(path, sizeof path, "%s/items.html", folder);
  CHECK(file_exists(path));
  CHECK(zeq_dir_export(db, NULL, 0, folder, &dir_options, &dir_report) == -10003);
  CHECK(strcmp(dir_report.message, "2 file(s) already exist in the folder (first: items.html)") == 0);
  const char* outside[] = {"../items"};
  CHECK(zeq_dir_export(db, outside, 1, folder, &dir_options, &dir_report) == -10001);
  CHECK(strcmp(dir_report.message, "dir export: not a file name: ../items") == 0);

  /* The same query as CSV. */
  snprintf(path, sizeof path, "%s/q.csv", dir);
  CHECK(zeq_query_export(db, 0, "from items take 2", -1, NULL, path, &query_report) == 0);
  CHECK(query_report.rows_written == 2);
  CHECK(read_file(path, bytes, sizeof bytes) != (size_t)-1);
  CHECK(strcmp(bytes, "name,qty\na<b,2\nc,20\n") == 0);

  /* Refusals. */
  CHECK(zeq_html_export(db, names, 1, NULL, NULL, &report) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "html export: path is null") == 0);
  CHECK(zeq_query_export(db, 7, "from items", -1, NULL, path, &query_report) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "query export: unknown format") == 0);
  CHECK(zeq_query_export(db, 2, NULL, -1, NULL, path, &query_report) == -10001);
  CHECK(strcmp(zeq_last_error_message(db), "query export: query or path is null") == 0);
  CHECK(zeq_html_export(NULL, names, 1, out, NULL, NULL) == -10001);

  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
