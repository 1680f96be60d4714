// A private data directory and home for one test, with the environment pointing at them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "proxy/runtime/config.hpp"
#include "support/temp_dir.hpp"

namespace reelkeep::test {

class TempStore {
 public:
  // `vars` adds to (or overrides) REELKEEP_DATA_DIR and HOME.
  explicit TempStore(std::map<std::string, std::string> vars = {})
      : env_(with_defaults(dir_.path(), std::move(vars))) {}
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return root() / "data"; }
  std::filesystem::path db_file() const { return data_dir() / "demo.sqlite"; }

 private:
  static std::map<std::string, std::string> with_defaults(const std::filesystem::path& root,
                                                          std::map<std::string, std::string> vars) {
    vars.try_emplace("REELKEEP_DATA_DIR", (root / "data").string());
    vars.try_emplace("HOME", (root / "home").string());
    return vars;
  }

  TempDir dir_;
  ScopedEnv env_;
};

// Direct access to the database file, for arranging and inspecting rows.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error != nullptr ? error : "unknown";
      sqlite3_free(error);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto rows = column(sql);
    if (rows.empty()) throw std::runtime_error("no row for: " + sql);
    return rows.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh store, initialised as at start-up (its banner kept off the test output), with the
// default user's password set to `password`.
class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(std::string password = "x")
      : store_({{"REELKEEP_DEFAULT_PASSWORD", std::move(password)}}) {}
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init_db().ok());
    ::testing::internal::GetCapturedStderr();
  }
  RawDb db() { return RawDb(store_.db_file()); }

  TempStore store_;
};

}  // namespace reelkeep::test
