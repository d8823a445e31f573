// A migrated and seeded database in a temporary directory, with helpers that
// place users and roles exactly where a test needs them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.h"
#include "temp_db.h"

namespace zerv::accesstest {

// Opens a temporary database for each test, migrates it and adds the default rows, then offers
// helpers that write and read it through plain SQL. The helpers go around the application's own
// rules, so a test can set up any rank or ownership directly. A failed write is reported as a
// fatal failure inside the helper, which does not by itself stop the calling test.
class AccessDBTest : public test::TempDBTest {
 protected:
  void SetUp() override {
    // A fatal failure in the helper only returns from the helper; this wrapper stops SetUp before
    // db_ is used.
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-access"));
    ASSERT_TRUE(db_->Migrate().ok());
    // Seeding needs the tables that the migration creates.
    ASSERT_TRUE(db_->SeedDefaults().ok());
  }

  void exec(const std::string& sql) {
    Status st = db_->write([&](db::Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }

  // Returns -999 when no row matches. An empty arg is not bound at all, so this cannot look up an
  // empty string.
  int64_t queryInt(const std::string& sql, const std::string& arg = "") {
    return db_->read([&](db::Conn& c) -> int64_t {
      db::Stmt q = c.prepare(sql);
      if (!arg.empty()) q.bind(1, arg);
      return q.next() ? q.i64(0) : -999;
    });
  }

  std::string queryText(const std::string& sql, const std::string& arg = "") {
    return db_->read([&](db::Conn& c) -> std::string {
      db::Stmt q = c.prepare(sql);
      if (!arg.empty()) q.bind(1, arg);
      return q.next() ? q.text(0) : "<no row>";
    });
  }

  // Derives the other columns from the id: "u1" gets "name-u1" and "key-u1".
  void addUser(const std::string& id, bool owner = false, const std::string& avatar = "") {
    Status st = db_->write([&](db::Conn& c) {
      return c
          .prepare(
              "INSERT INTO users (id, username, public_key, is_owner, avatar_url) "
              "VALUES (?, ?, ?, ?, ?)")
          .bindAll(id, "name-" + id, "key-" + id, owner, avatar)
          .run();
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }

  void addRole(const std::string& id, int64_t position, int64_t perms = 0) {
    Status st = db_->write([&](db::Conn& c) {
      return c.prepare("INSERT INTO roles (id, name, permissions, position) VALUES (?, ?, ?, ?)")
          .bindAll(id, "role-" + id, perms, position)
          .run();
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }

  void grant(const std::string& user, const std::string& role) {
    Status st = db_->write([&](db::Conn& c) {
      return c.prepare("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)")
          .bindAll(user, role)
          .run();
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Gives -999 for an unknown role.
  int64_t positionOf(const std::string& role) {
    return queryInt("SELECT position FROM roles WHERE id = ?", role);
  }
};

}  // namespace zerv::accesstest
