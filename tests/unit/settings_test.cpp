/*
 * Checks that stored settings are inserted, replaced and read back, and that a failing database
 * yields the caller's default on reads and an error status on writes. Each test gets its own
 * database, opened without a schema, so a test that needs tables has to migrate first.
 */
#include "database/queries/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_db.h"

namespace fs = std::filesystem;
using zerv::SettingsQueries;
using zerv::db::DB;

namespace {

class SettingsTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-settings")); }
};

TEST_F(SettingsTest, SetInsertsThenReplaces) {
  ASSERT_TRUE(db_->Migrate().ok());
  SettingsQueries q(db_);
  EXPECT_EQ(q.Get("server_name", "fallback"), "fallback");

  ASSERT_TRUE(q.Set("server_name", "First").ok());
  EXPECT_EQ(q.Get("server_name", "fallback"), "First");
  ASSERT_TRUE(q.Set("server_name", "Second").ok());
  EXPECT_EQ(q.Get("server_name", "fallback"), "Second");
  ASSERT_TRUE(q.Set("server_description", "").ok());
  // The default stands in for a missing row, not for an empty value.
  EXPECT_EQ(q.Get("server_description", "fallback"), "") << "a stored empty value is a value";
  EXPECT_EQ(q.Get("server_name", ""), "Second") << "keys are independent";

  // Two writes to server_name leave one row, and server_description adds the second; -1 would mean
  // the query gave no row.
  int64_t rows = db_->read([](zerv::db::Conn& c) {
    auto s = c.prepare("SELECT COUNT(*) FROM server_settings");
    return s.next() ? s.i64(0) : -1;
  });
  EXPECT_EQ(rows, 2);
}

TEST_F(SettingsTest, FailuresGiveTheDefaultOnReadAndAnErrorOnWrite) {
  SettingsQueries q(db_);  // no schema yet: every statement fails
  EXPECT_EQ(q.Get("server_name", "fallback"), "fallback");
  EXPECT_EQ(q.Set("server_name", "x").message(), "no such table: server_settings");

  // With the connection closed, both calls must still return normally.
  db_->Close();
  EXPECT_EQ(q.Get("server_name", "fallback"), "fallback");
  EXPECT_FALSE(q.Set("server_name", "x").ok());
}

}  // namespace
