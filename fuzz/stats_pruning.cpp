// Statistics never change a result: each input is a script of writes
// (inserts, changes, deletes, batches committed or rolled back) and filters
// over a table of every pruned column type, and every filter is answered
// with statistics on and off; different rows abort. Each input starts from
// the same ten-page database.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zeq.h"

namespace {

std::string base_path() { return "/tmp/zeq_fuzz_stats_" + std::to_string(getpid()) + ".zeq"; }
std::string work_path() { return "/tmp/zeq_fuzz_stats_work_" + std::to_string(getpid()) + ".zeq"; }

void run(ZeqDb* db, const std::string& text) {
  (void)zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size()));
}

std::string rows(ZeqDb* db, const std::string& text) {
  static std::vector<char> buffer(1 << 22);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

std::string number(Bytes& b) {
  static const char* specials[] = {"0", "-0", "-0.0", "0.5", "-7", "1e300", "-1e-300", "12345"};
  const uint8_t x = b.next();
  if (x < 32) return specials[x % 8];
  return std::to_string(static_cast<int>(x) - 128 + static_cast<int>(b.next() % 8) * 100);
}
std::string date(Bytes& b) {
  char s[16];
  std::snprintf(s, sizeof s, "20%02u-%02u-%02u", 10 + b.next() % 20, 1 + b.next() % 12, 1 + b.next() % 28);
  return s;
}
std::string time_of(Bytes& b) {
  char s[16];
  std::snprintf(s, sizeof s, "%02u:%02u:%02u", b.next() % 24, b.next() % 60, b.next() % 60);
  return s;
}
std::string word(Bytes& b) {
  static const char* w[] = {"apple", "APPLE", "Äpfel", "äpfel", "", "zz", "ω", "Ω x", "banana", "straße", "a%b"};
  return std::string("\"") + w[b.next() % 11] + "\"";
}
std::string point(Bytes& b) {
  char s[64];
  std::snprintf(s, sizeof s, "[%d.%u, %d.%u]", static_cast<int>(b.next() % 179) - 89, b.next() % 10,
                static_cast<int>(b.next() % 255) * 359 / 254 - 179, b.next() % 10);
  return s;
}
std::string literal(Bytes& b, int column) {
  switch (column) {
    case 0: return number(b);
    case 1: return date(b);
    case 2: return time_of(b);
    case 3: return date(b) + "T" + time_of(b);
    default: return word(b);
  }
}

std::string condition(Bytes& b, int depth) {
  static const char* columns[] = {"n", "d", "tm", "dt", "s"};
  static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
  const int c = b.next() % 5;
  const std::string col = columns[c];
  switch (b.next() % 11) {
    case 0: return col + " " + ops[b.next() % 6] + " " + literal(b, c);
    case 1: return literal(b, c) + " " + ops[b.next() % 6] + " " + col;
    case 2: return col + " between " + literal(b, c) + " and " + literal(b, c);
    case 3: return col + " in [" + literal(b, c) + ", " + literal(b, c) + "]";
    case 4: return col + " = " + literal(b, c) + " or " + col + " = " + literal(b, c);
    case 5: return "contains(s, " + word(b) + ")";
    case 6: {
      static const char* shapes[] = {"ap%", "%le", "%pp%", "ω%", "%x", "str%e"};
      return std::string("like(s, \"") + shapes[b.next() % 6] + "\")";
    }
    case 7: return "g within [lat: " + point(b) + " lon: " + point(b) + "]";
    case 8: return "g near [center: " + point(b) + " radius: " + std::to_string(1000 * (1 + b.next() * 97)) + "]";
    case 9: return "g inside [" + point(b) + " " + point(b) + " " + point(b) + "]";
    default:
      if (depth > 2) return col + " = " + literal(b, c);
      return "(" + condition(b, depth + 1) + (b.next() % 2 ? ") and (" : ") or (") + condition(b, depth + 1) + ")";
  }
}

std::string row(Bytes& b, int id) {
  std::string r = "[id: " + std::to_string(id);
  if (b.next() % 8) r += " n: " + number(b);
  if (b.next() % 8) r += " d: " + date(b);
  if (b.next() % 8) r += " tm: " + time_of(b);
  if (b.next() % 8) r += " dt: " + date(b) + "T" + time_of(b);
  if (b.next() % 8) r += " s: " + word(b);
  if (b.next() % 8) r += " g: " + point(b);
  return r + " pad: \"" + std::string(900, 'p') + "\"]";
}

void remove_base() { std::remove(base_path().c_str()); }

bool make_base() {
  const std::string path = base_path();
  std::remove(path.c_str());
  std::atexit(remove_base);
  ZeqDb* db = zeq_create(path.c_str());
  if (db == nullptr) return false;
  run(db, "table/create t [id: number n: number d: date tm: time dt: datetime s: text g: geo-point pad: text]");
  uint8_t seed[64];
  for (int batch = 0; batch < 12; ++batch) {
    std::string values;
    for (int i = 0; i < 250; ++i) {
      for (auto& x : seed) x = static_cast<uint8_t>(std::rand());
      Bytes b{seed, sizeof seed};
      values += row(b, batch * 250 + i + 1) + " ";
    }
    run(db, "insert t [" + values + "]");
  }
  zeq_close(db);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool made = make_base();
  if (!made) std::abort();
  std::error_code error;
  std::filesystem::copy_file(base_path(), work_path(), std::filesystem::copy_options::overwrite_existing, error);
  if (error) std::abort();
  ZeqDb* db = zeq_open(work_path().c_str());
  if (db == nullptr) std::abort();
  Bytes b{data, size};
  int next_id = 100000;
  bool batch = false;
  for (int step = 0; step < 40 && !b.done(); ++step) {
    switch (b.next() % 8) {
      case 0: run(db, "insert t [" + row(b, next_id++) + "]"); break;
      case 1:
        run(db,
            "change t [n: " + number(b) + " s: " + word(b) + "] where [id < " + std::to_string(b.next() * 12) + "]");
        break;
      case 2: run(db, "delete t where [" + condition(b, 0) + "]"); break;
      case 3:
        if (!batch) batch = zeq_batch_begin(db) == 0;
        break;
      case 4:
        if (batch) (void)zeq_commit(db);
        batch = false;
        break;
      case 5:
        if (batch) (void)zeq_rollback(db);
        batch = false;
        break;
      default: {
        const std::string text = "from t where [" + condition(b, 0) + "] show [id]";
        zeq_set_stats(1);
        const std::string on = rows(db, text);
        zeq_set_stats(0);
        const std::string off = rows(db, text);
        zeq_set_stats(1);
        if (on != off) {
          std::fprintf(stderr, "statistics changed the rows of %s\non:  %.300s\noff: %.300s\n", text.c_str(),
                       on.c_str(), off.c_str());
          std::abort();
        }
      }
    }
  }
  if (batch) (void)zeq_rollback(db);
  zeq_close(db);
  std::remove(work_path().c_str());
  return 0;
}
