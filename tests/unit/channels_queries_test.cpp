// Channel and category query objects against a real, migrated database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/queries/categories.h"
#include "database/queries/channels.h"
#include "temp_db.h"

namespace fs = std::filesystem;
using zerv::CategoryQueries;
using zerv::Channel;
using zerv::ChannelCategory;
using zerv::ChannelQueries;
using zerv::Status;
using zerv::db::Conn;
using zerv::db::DB;
using zerv::db::Stmt;

namespace {

// What the typed tests need to know about each family.
struct ChannelFamily {
  using Queries = ChannelQueries;
  // Joined into SQL text by the fixture, since a table name cannot be bound as a parameter. It
  // must name the table that Queries works on.
  static constexpr const char* kTable = "channels";
  // Fills just the fields both families share and leaves the rest at their struct defaults, so
  // Create has to accept a row given no more than this.
  static Status create(const Queries& q, const std::string& id, const std::string& name,
                       int64_t position) {
    Channel ch;
    ch.ID = id;
    ch.Name = name;
    ch.Position = position;
    return q.Create(ch);
  }
};

// Must offer the same names as ChannelFamily (Queries, kTable, create), because the fixture
// template reaches the family through them.
struct CategoryFamily {
  using Queries = CategoryQueries;
  static constexpr const char* kTable = "channel_categories";
  static Status create(const Queries& q, const std::string& id, const std::string& name,
                       int64_t position) {
    ChannelCategory cat;
    cat.ID = id;
    cat.Name = name;
    cat.Position = position;
    return q.Create(cat);
  }
};

// Each typed test below runs once per family. Inside a TYPED_TEST the inherited members need
// this->, because the base class depends on the type parameter.
template <class F>
class OrderedQueriesTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside openTempDB would end just that function; the wrapper also stops
    // SetUp here, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-chq"));
    ASSERT_TRUE(db_->Migrate().ok());
    // The seeded "general" channel would disturb the position checks.
    exec(std::string("DELETE FROM ") + F::kTable);
  }

  void exec(const std::string& sql) {
    Status s = db_->write([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  void add(const std::string& id, const std::string& name, int64_t position) {
    Status s = F::create(q(), id, name, position);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // "id:position" of every row, in id order.
  std::vector<std::string> positions() {
    return db_->read([&](Conn& c) {
      Stmt q = c.prepare(std::string("SELECT id, position FROM ") + F::kTable + " ORDER BY id");
      std::vector<std::string> out;
      while (q.next()) out.push_back(q.text(0) + ":" + std::to_string(q.i64(1)));
      return out;
    });
  }
  std::vector<std::string> listedIDs() {
    auto list = q().List();
    EXPECT_TRUE(list.ok()) << list.message();
    std::vector<std::string> out;
    // EXPECT_TRUE does not end the function, so this check keeps a failed result from being
    // dereferenced.
    if (list.ok())
      for (const auto& x : *list) out.push_back(x.ID);
    return out;
  }

  // Builds a query object from db_ on each call, so it works on whatever state the database is in
  // by then, closed included.
  typename F::Queries q() const { return typename F::Queries(db_); }
};

using Families = ::testing::Types<ChannelFamily, CategoryFamily>;
TYPED_TEST_SUITE(OrderedQueriesTest, Families);

TYPED_TEST(OrderedQueriesTest, ListOrdersByPositionThenName) {
  this->add("1", "beta", 1);
  this->add("2", "alpha", 1);
  this->add("3", "zeta", 0);
  this->add("4", "Beta", 1);  // upper case sorts before lower case
  this->add("5", "gamma", -3);
  // Position decides first: -3 puts "5" in front, then 0 gives "3". The three rows at position 1
  // fall back to the name in byte order, "Beta", "alpha", "beta", which gives 4, 2, 1.
  EXPECT_EQ(this->listedIDs(), (std::vector<std::string>{"5", "3", "4", "2", "1"}));
}

TYPED_TEST(OrderedQueriesTest, NextPositionIsMaximumPlusOneOrZero) {
  EXPECT_EQ(this->q().NextPosition(), 0) << "empty table";
  this->add("1", "a", 0);
  EXPECT_EQ(this->q().NextPosition(), 1);
  this->add("2", "b", 7);
  this->add("3", "c", 3);
  // The highest position is 7, so the next is 8, even though 1, 2 and 4 to 6 are free and the row
  // added last has position 3.
  EXPECT_EQ(this->q().NextPosition(), 8) << "gaps are not filled";
  this->add("4", "d", -20);
  EXPECT_EQ(this->q().NextPosition(), 8);

  this->db_->Close();
  // The method returns a plain number, so a caller cannot tell this 0 from that of an empty table.
  EXPECT_EQ(this->q().NextPosition(), 0) << "a failed query gives 0";
}

TYPED_TEST(OrderedQueriesTest, ReorderSetsListIndicesAndLeavesOthers) {
  this->add("a", "A", 0);
  this->add("b", "B", 1);
  this->add("c", "C", 2);
  this->add("d", "D", 9);

  ASSERT_TRUE(this->q().Reorder({"b", "a"}).ok());
  // Each listed id gets its index in the list: b is 0 and a is 1. The ids left out keep 2 and 9;
  // they are not renumbered to close the gap.
  EXPECT_EQ(this->positions(), (std::vector<std::string>{"a:1", "b:0", "c:2", "d:9"}));

  // An id listed twice ends with its last index; unknown ids change nothing.
  ASSERT_TRUE(this->q().Reorder({"d", "c", "d", "nope"}).ok());
  // d is first set to 0, c to 1, then d again to 2; "nope" at index 3 matches no row. a and b keep
  // their values from the first call, so a and c now share position 1, which the table allows.
  EXPECT_EQ(this->positions(), (std::vector<std::string>{"a:1", "b:0", "c:1", "d:2"}));
}

TYPED_TEST(OrderedQueriesTest, ReorderIsAllOrNothing) {
  this->add("a", "A", 5);
  this->add("b", "B", 6);
  this->add("c", "C", 7);
  // The third update fails after two have been applied inside the transaction.
  this->exec(std::string("CREATE TRIGGER refuse_c BEFORE UPDATE ON ") + TypeParam::kTable +
             " WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  Status s = this->q().Reorder({"a", "b", "c"});
  EXPECT_FALSE(s.ok());
  // The text raised by the trigger must come through, so Reorder has to pass on the database's
  // message.
  EXPECT_NE(s.message().find("refused"), std::string::npos) << s.message();
  // By the time c is refused, a and b have been set to 0 and 1; the rollback must bring back 5 and
  // 6.
  EXPECT_EQ(this->positions(), (std::vector<std::string>{"a:5", "b:6", "c:7"}));

  // The writer is usable afterwards: no transaction was left open.
  ASSERT_TRUE(this->q().Reorder({"b", "a"}).ok());
  // The trigger is still there, but its WHEN clause matches c alone, so moving a and b succeeds.
  EXPECT_EQ(this->positions(), (std::vector<std::string>{"a:1", "b:0", "c:7"}));
}

TYPED_TEST(OrderedQueriesTest, GetByIDReportsAMissingRowAsNotFound) {
  this->add("a", "A", 0);
  auto got = this->q().GetByID("a");
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->Name, "A");
  EXPECT_FALSE(got->CreatedAt.isZero()) << "created_at comes from the database";

  auto missing = this->q().GetByID("b");
  EXPECT_TRUE(missing.notFound());
  EXPECT_TRUE(this->q().Delete("b").ok()) << "deleting a missing row is no error";
}

// ---- family-specific columns ----

class ChannelQueriesTest : public OrderedQueriesTest<ChannelFamily> {};

// Follows one channel through its category's life: created inside it, taken out by Update, put
// back, then left behind when the category is deleted.
TEST_F(ChannelQueriesTest, CategoryIsNullWhenAbsentAndClearedWithItsCategory) {
  CategoryQueries cats(db_);
  ChannelCategory cat;
  cat.ID = "cat";
  cat.Name = "Voice rooms";
  cat.Color = "#ABCDEF";
  ASSERT_TRUE(cats.Create(cat).ok());

  Channel plain;
  plain.ID = "plain";
  plain.Name = " Lobby ";
  ASSERT_TRUE(q().Create(plain).ok());
  Channel grouped;
  grouped.ID = "grouped";
  grouped.Name = "talk";
  grouped.Type = "voice";
  grouped.Topic = "say things";
  grouped.CategoryID = "cat";
  ASSERT_TRUE(q().Create(grouped).ok());

  auto p = q().GetByID("plain");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->CategoryID, std::nullopt);
  EXPECT_EQ(p->Name, " Lobby ") << "names are stored as given";
  auto g = q().GetByID("grouped");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->CategoryID, std::optional<std::string>("cat"));
  EXPECT_EQ(g->Type, "voice");
  EXPECT_EQ(g->Topic, "say things");

  g->Name = "renamed";
  g->CategoryID.reset();
  g->Position = 42;
  // Update receives the whole object, so the test edits a row it has just read; the reset optional
  // must be stored as NULL and read back as nullopt.
  ASSERT_TRUE(q().Update(*g).ok());
  auto after = q().GetByID("grouped");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->CategoryID, std::nullopt);
  EXPECT_EQ(after->Position, 42);

  after->CategoryID = "cat";
  ASSERT_TRUE(q().Update(*after).ok());
  // The category goes through CategoryQueries, yet the channel row must change too: it survives,
  // with its category cleared.
  ASSERT_TRUE(cats.Delete("cat").ok());
  auto orphan = q().GetByID("grouped");
  ASSERT_TRUE(orphan.ok());
  EXPECT_EQ(orphan->CategoryID, std::nullopt) << "the category's channels stay, without it";
}

TEST_F(ChannelQueriesTest, CategoryColourRoundTrips) {
  CategoryQueries cats(db_);
  ChannelCategory cat;
  cat.ID = "c1";
  cat.Name = "x";
  cat.Color = "#abcdef";
  ASSERT_TRUE(cats.Create(cat).ok());
  cat.Color = "#000000";
  cat.Name = "y";
  cat.Position = 3;
  // The row is found by its ID, which stays "c1"; colour, name and position must all be replaced
  // in one call.
  ASSERT_TRUE(cats.Update(cat).ok());
  auto got = cats.GetByID("c1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Color, "#000000");
  EXPECT_EQ(got->Name, "y");
  EXPECT_EQ(got->Position, 3);
}

}  // namespace
