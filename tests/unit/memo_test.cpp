// Answers remembered between writes: what is kept, what is dropped, and when.
#include "database/memo.h"

#include <gtest/gtest.h>

#include "access_fixture.h"

namespace zerv {
namespace {

// Gives each memo a callback that counts its own runs, so a count that stands still shows the
// answer came from memory and a higher one shows it was computed again. write() goes through the
// same db_ the memo was built on, which is how the memo learns that its answers may be stale.
class WriteMemoTest : public accesstest::AccessDBTest {
 protected:
  void write() { exec("DELETE FROM bans WHERE 0"); }  // changes nothing, still a write
};

TEST_F(WriteMemoTest, RemembersUntilAnyWriteAndNeverRemembersAFailure) {
  db::WriteMemo<int> memo(db_, 100);
  int calls = 0;
  auto compute = [&]() -> std::optional<int> { return ++calls; };
  EXPECT_EQ(memo.get("a", compute), 1);
  EXPECT_EQ(memo.get("a", compute), 1) << "remembered";
  EXPECT_EQ(memo.get("b", compute), 2) << "per key";
  write();
  EXPECT_EQ(memo.get("a", compute), 3) << "a write drops everything";
  EXPECT_EQ(memo.get("b", compute), 4);

  int failures = 0;
  auto failing = [&]() -> std::optional<int> {
    ++failures;
    return std::nullopt;
  };
  // An empty optional is how a callback reports failure, so the second call must run it again even
  // though no write came between.
  EXPECT_FALSE(memo.get("c", failing));
  EXPECT_FALSE(memo.get("c", failing));
  EXPECT_EQ(failures, 2) << "a failed lookup is asked again";
}

TEST_F(WriteMemoTest, StaysWithinItsWeight) {
  // The last argument weighs a value, here by its length, so the budget of 10 means ten characters
  // in total.
  db::WriteMemo<std::string> memo(db_, 10, [](const std::string& s) { return s.size(); });
  int calls = 0;
  auto value = [&](std::string v) {
    return [&calls, v]() -> std::optional<std::string> {
      ++calls;
      return v;
    };
  };
  EXPECT_EQ(memo.get("big", value(std::string(11, 'x'))), std::string(11, 'x'));
  EXPECT_EQ(memo.get("big", value(std::string(11, 'x'))), std::string(11, 'x'));
  EXPECT_EQ(calls, 2) << "heavier than the whole budget: answered, not kept";
  memo.get("a", value("123456"));
  memo.get("b", value("1234"));
  calls = 0;
  memo.get("a", value("123456"));
  memo.get("b", value("1234"));
  EXPECT_EQ(calls, 0) << "10 of 10 kept";
  memo.get("c", value("1"));  // over budget: starts afresh with just this
  calls = 0;
  memo.get("c", value("1"));
  EXPECT_EQ(calls, 0);
  // Storing "c" would have made 6 + 4 + 1 = 11, so "a" was dropped and is computed anew.
  memo.get("a", value("123456"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zerv
