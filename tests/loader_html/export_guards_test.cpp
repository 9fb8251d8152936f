// What every export call does with what it must not leak: the rights
// registry's tables are refused by name, as a system table, before any file
// is made, and every file an export writes gets the database file's own
// permission bits whatever the umask, never the wider bits a plain create
// would give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zeq.h"

namespace {

std::string scratch(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/export_guards_" + std::to_string(::getpid()) + "_" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return static_cast<unsigned>(info.st_mode) & 0777u;
}

// One export call over `names` into `path` (a folder for the directory
// export); the call's result.
struct ExportCall {
  const char* label;
  int32_t (*run)(ZeqDb* db, const char* name, const std::string& path);
};

int32_t csv_call(ZeqDb* db, const char* name, const std::string& path) {
  ZeqCsvExportReport report{};
  return zeq_csv_export(db, name, path.c_str(), nullptr, &report);
}
int32_t sqlite_call(ZeqDb* db, const char* name, const std::string& path) {
  ZeqSqliteExportReport report{};
  return zeq_sqlite_export(db, &name, 1, path.c_str(), nullptr, &report);
}
int32_t sqldump_call(ZeqDb* db, const char* name, const std::string& path) {
  ZeqSqliteExportReport report{};
  return zeq_sqldump_export(db, &name, 1, path.c_str(), nullptr, &report);
}
int32_t html_call(ZeqDb* db, const char* name, const std::string& path) {
  ZeqHtmlExportReport report{};
  return zeq_html_export(db, &name, 1, path.c_str(), nullptr, &report);
}
int32_t xlsx_call(ZeqDb* db, const char* name, const std::string& path) {
  ZeqXlsxExportReport report{};
  return zeq_xlsx_export(db, &name, 1, path.c_str(), nullptr, &report);
}
int32_t dir_call(ZeqDb* db, const char* name, const std::string& path) {
  std::filesystem::create_directories(path);
  ZeqDirExportReport report{};
  return zeq_dir_export(db, &name, 1, path.c_str(), nullptr, &report);
}

const ExportCall kCalls[] = {{"csv", csv_call},   {"sqlite", sqlite_call}, {"sqldump", sqldump_call},
                             {"html", html_call}, {"xlsx", xlsx_call},     {"dir", dir_call}};

// The files an export left at `path`: the file itself, or a folder's files.
std::vector<std::string> written_files(const std::string& path) {
  std::vector<std::string> out;
  if (std::filesystem::is_directory(path)) {
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().string());
  } else if (std::filesystem::exists(path)) {
    out.push_back(path);
  }
  return out;
}

struct UmaskGuard {
  mode_t saved;
  explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved); }
};

ZeqDb* made_database(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  if (db == nullptr) return nullptr;
  for (const std::string statement : {"table/create t [name: text n: number]", "insert t [name: \"a\" n: 1]"}) {
    if (zeq_dsl_exec(db, statement.c_str(), static_cast<int32_t>(statement.size())) < 0) {
      zeq_close(db);
      return nullptr;
    }
  }
  return db;
}

TEST(ExportGuards, EveryExportFileHasTheDatabaseFilesBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (const unsigned database_mode : {0600u, 0640u}) {
      const std::string dir = scratch("modes_" + std::to_string(mask) + "_" + std::to_string(database_mode));
      UmaskGuard umask_set(mask);
      ZeqDb* db = made_database(dir + "/d.zeq");
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(::chmod((dir + "/d.zeq").c_str(), database_mode), 0);
      for (const ExportCall& call : kCalls) {
        const std::string path = dir + "/out_" + call.label;
        ASSERT_EQ(call.run(db, "t", path), 0) << call.label << ": " << zeq_last_error_message(db);
        const std::vector<std::string> files = written_files(path);
        ASSERT_FALSE(files.empty()) << call.label;
        for (const std::string& file : files) {
          EXPECT_EQ(mode_of(file), database_mode) << call.label << " " << file << " umask " << mask;
        }
      }
      // A file that is replaced never gets wider bits than it had.
      const std::string kept = dir + "/kept.csv";
      ASSERT_EQ(csv_call(db, "t", kept), 0);
      ASSERT_EQ(::chmod(kept.c_str(), 0400), 0);
      ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
      ASSERT_EQ(csv_call(db, "t", kept), 0);
      EXPECT_EQ(mode_of(kept), 0600u & database_mode);
      zeq_close(db);
    }
  }
}

TEST(ExportGuards, EveryExportRefusesEveryRegistryTable) {
  const std::string dir = scratch("registry");
  ZeqDb* db = made_database(dir + "/d.zeq");
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_auth_add_user(db, "ada", 1), 0);
  ASSERT_GE(zeq_auth_add_group(db, "staff", 0), 0);
  for (const char* table : {"_credentials", "_users", "_grants", "_signins", "_groups", "_Users"}) {
    for (const ExportCall& call : kCalls) {
      const std::string path = dir + "/refused_" + call.label;
      EXPECT_EQ(call.run(db, table, path), -11301) << call.label << " " << table;
      const std::string message = zeq_last_error_message(db);
      EXPECT_NE(message.find(std::string(table) + " is a system table"), std::string::npos)
          << call.label << ": " << message;
      EXPECT_TRUE(written_files(path).empty()) << call.label << " " << table << " left a file";
    }
  }
  // A registry table among other names stops the whole export.
  const char* names[] = {"t", "_credentials"};
  ZeqSqliteExportReport report{};
  EXPECT_EQ(zeq_sqlite_export(db, names, 2, (dir + "/mixed.db").c_str(), nullptr, &report), -11301);
  EXPECT_FALSE(std::filesystem::exists(dir + "/mixed.db"));
  // The history, a system table of another kind, still goes out.
  EXPECT_EQ(csv_call(db, "_history", dir + "/history.csv"), 0) << zeq_last_error_message(db);
  zeq_close(db);
}

}  // namespace
