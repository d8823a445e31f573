// Direct access to a running test server's database file, for arranging rows
// the API cannot make and for checking what a request left behind.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace zt {

// The server's database file, opened beside the running server.
class SqlFile {
 public:
  explicit SqlFile(const std::filesystem::path& p) {
    sqlite3_open_v2(p.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(h_, 5000);
    sqlite3_exec(h_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~SqlFile() { sqlite3_close(h_); }
  SqlFile(const SqlFile&) = delete;
  SqlFile& operator=(const SqlFile&) = delete;
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Rows with columns joined by '|', NULL written as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(h_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r[0];
  }
  // Audit entries are written in the background: waits for the entry to show
  // up and returns "actor|target_type|details", or "<none>".
  std::string audit(const std::string& action, const std::string& targetID) {
    const std::string sql = "SELECT user_id, target_type, details FROM audit_log WHERE action = '" +
                            action + "' AND target_id = '" + targetID + "'";
    for (int i = 0; i < 250; ++i) {
      auto r = rows(sql);
      if (!r.empty()) return r[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "<none>";
  }

 private:
  sqlite3* h_ = nullptr;
};

}  // namespace zt
