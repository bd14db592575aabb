// Test fixture: a fresh temporary directory per test with a store opened in it, and raw SQL
// access to the same file for arranging and inspecting what the store's API does not show.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/db.h"

namespace tarnvelle::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvdb-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs SQL on a separate raw connection; fails the test on error.
inline void RawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of every row of `sql`, as text.
inline std::vector<std::string> RawColumn(const std::string& file, const std::string& sql,
                                          int col = 0) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, col);
    out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::vector<std::string> Columns(const std::string& file, const std::string& table) {
  return RawColumn(file, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("state.db");
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

}  // namespace tarnvelle::db::testing
