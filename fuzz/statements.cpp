// Runs arbitrary text as one statement (dsl_exec_worker) or as a program
// (dsl_exec_all_worker) on a copy of a small database under a memory limit,
// then reopens the file and reads it whole: no crash, no sanitizer report, no
// leak, and a file that opens sound and answers its reads.
//
// Input: byte 0 picks the road (bit 0: program, bit 1: preview, bit 2: inside
// a batch that is rolled back) and byte 1 the memory headroom in 64 KiB
// steps (0: no limit); the rest is the text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "schema/schema.h"

namespace {

using namespace zeq;

std::vector<char> g_template;
std::string g_path;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void make_template() {
  const std::string dir = "/tmp/zeq_fuzz_statements_" + std::to_string(getpid());
  std::remove((dir + ".zeq").c_str());
  g_path = dir + ".zeq";
  DatabaseHandle* h = create_impl(g_path.c_str());
  require(h != nullptr, "create");
  require(begin_txn(h) == 0, "begin");
  Schema& s = h->database.schema;
  require(schema_add_table(&s, "people", kTableKindOrdinary, kIdRuleManual).status.ok(), "table");
  require(schema_add_column(&s, "people", "id", code_of(ColumnType::number)).ok(), "id");
  require(schema_add_column(&s, "people", "name", code_of(ColumnType::text32)).ok(), "name");
  require(schema_add_column(&s, "people", "age", code_of(ColumnType::number)).ok(), "age");
  require(schema_add_table(&s, "auto", kTableKindOrdinary, kIdRuleAuto).status.ok(), "auto");
  require(schema_add_column(&s, "auto", "id", code_of(ColumnType::number)).ok(), "auto id");
  require(schema_add_column(&s, "auto", "when", code_of(ColumnType::datetime)).ok(), "when");
  h->schema_changed = 1;
  require(commit_with_callback(h) == 0, "commit");
  const char* rows = "insert people [[id: 1 name: \"a\" age: 30] [id: 2 name: \"b\"] [id: 3 age: 4]]";
  require(dsl_exec_worker(h, rows, -1, nullptr, 0, 0) == 3, "rows");
  close_impl(h);
  g_template = read_all(g_path);
  require(!g_template.empty(), "template bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_template.empty()) make_template();
  if (size < 2) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(g_template.data(), static_cast<std::streamsize>(g_template.size()));
  }
  const uint8_t flags = data[0];
  const uint64_t headroom = uint64_t{data[1]} * 65536;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  DatabaseHandle* h = open_impl(g_path.c_str());
  if (h == nullptr) std::abort();
  const bool batch = (flags & 4) != 0 && begin_txn(h) == 0;
  init_memory_budget();
  const uint64_t saved = memory_budget().limit.load();
  if (headroom != 0) set_memory_limit(memory_budget().in_use.load() + headroom);
  char out[4096];
  char message[512];
  uint32_t index = 0;
  if ((flags & 1) != 0) {
    (void)dsl_exec_all_worker(h, text.data(), static_cast<int32_t>(text.size()), message, sizeof message, &index);
  } else {
    (void)dsl_exec_worker(h, text.data(), static_cast<int32_t>(text.size()), out, sizeof out, (flags & 2) != 0);
  }
  set_memory_limit(saved);
  if (std::memchr(h->message, 0, sizeof h->message) == nullptr) std::abort();
  if (batch || h->txn.open != 0) (void)rollback_txn(h, 1);
  close_impl(h);
  DatabaseHandle* again = open_impl(g_path.c_str());
  if (again == nullptr) std::abort();
  if (dsl_exec_worker(again, "from people", -1, nullptr, 0, 0) < 0) std::abort();
  if (dsl_exec_worker(again, "from auto", -1, nullptr, 0, 0) < 0) std::abort();
  close_impl(again);
  return 0;
}
