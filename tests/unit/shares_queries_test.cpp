// Share query objects against a real, migrated database: the single
// everyone-row, effective rights, the accessible listing, the per-owner limit
// under concurrency and the index replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access_fixture.h"
#include "database/queries/shares.h"
#include "database/uuid.h"

namespace zerv {
namespace {

// Adds three users and the query object to the base fixture's database. The helpers build shares
// and grants from a few arguments.
class ShareQueriesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    shares_ = std::make_unique<ShareQueries>(db_);
    for (const char* u : {"owner", "alice", "bob"}) addUser(u);
  }

  // Creates a share under the limit of 50 and returns its id. Without a hash the id doubles as
  // PathHash, so repeated calls for one owner do not collide.
  std::string makeShare(const std::string& owner, const std::string& hash = "") {
    SharedDirectory d;
    d.ID = newUUID();
    d.OwnerID = owner;
    d.PathHash = hash.empty() ? d.ID : hash;
    d.DisplayName = "share";
    auto made = shares_->CreateDirectory(d, 50);
    // Two outcomes are told apart: an error, and a successful call that returns false because the
    // owner is at the limit. EXPECT is used since ASSERT cannot return from a function with a
    // result.
    EXPECT_TRUE(made.ok() && *made) << (made.ok() ? "limit" : made.message());
    return d.ID;
  }
  // nullopt as grantee means the everyone-row. write sets the delete right as well. Each call
  // brings a fresh id, which is not kept when the share already has an everyone-row.
  Status grant(const std::string& dir, std::optional<std::string> grantee, bool read, bool write,
               bool blocked) {
    SharePermission p;
    p.ID = newUUID();
    p.DirectoryID = dir;
    p.GranteeID = std::move(grantee);
    p.CanRead = read;
    p.CanWrite = write;
    p.CanDelete = write;
    p.IsBlocked = blocked;
    return shares_->SetPermission(p);
  }
  std::vector<std::string> accessibleIDs(const std::string& user) {
    std::vector<std::string> out;
    auto list = shares_->ListAccessible(user);
    EXPECT_TRUE(list.ok()) << list.message();
    if (list)
      for (const auto& d : *list) out.push_back(d.ID);
    return out;
  }

  std::unique_ptr<ShareQueries> shares_;
};

TEST_F(ShareQueriesTest, EveryoneRowIsReplacedInPlace) {
  std::string dir = makeShare("owner");
  ASSERT_TRUE(grant(dir, std::nullopt, true, false, false).ok());
  auto first = shares_->ListPermissions(dir);
  ASSERT_TRUE(first.ok() && first->size() == 1u);
  const std::string id = (*first)[0].ID;

  ASSERT_TRUE(grant(dir, std::nullopt, true, true, false).ok());
  auto after = shares_->ListPermissions(dir);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  // The second grant carried a new id, yet the row must keep its first one: only the rights
  // change.
  EXPECT_EQ((*after)[0].ID, id);
  EXPECT_TRUE((*after)[0].CanWrite);
  EXPECT_FALSE((*after)[0].GranteeID.has_value());
}

// Eight grants race for the same share. Which one lands last is open, so the test fixes only that
// none fails and one row remains.
TEST_F(ShareQueriesTest, ConcurrentEveryoneGrantsLeaveOneRow) {
  std::string dir = makeShare("owner");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (!grant(dir, std::nullopt, true, i % 2 == 0, false).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM share_permissions WHERE grantee_id IS NULL"), 1);
}

// The unique index would refuse a second everyone-row, so it is dropped to put p1 and p2 side by
// side. Migrate() must then remove p1, the earlier one, before the index can be built again.
TEST_F(ShareQueriesTest, MigrationKeepsTheLatestOfRepeatedEveryoneRows) {
  std::string dir = makeShare("owner");
  // A file from before the partial index may hold repeats.
  exec("DROP INDEX idx_share_permissions_everyone");
  exec(
      "INSERT INTO share_permissions (id, directory_id, grantee_id, can_read) VALUES "
      "('p1', '" +
      dir + "', NULL, 1), ('p2', '" + dir + "', NULL, 0)");
  ASSERT_TRUE(db_->Migrate().ok());
  EXPECT_EQ(queryText("SELECT group_concat(id) FROM share_permissions WHERE grantee_id IS NULL"),
            "p2");
  EXPECT_TRUE(grant(dir, std::nullopt, true, false, false).ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM share_permissions WHERE grantee_id IS NULL"), 1);
}

// Without rows the answer is not found. A user's own row wins whole over the everyone-row, even
// when it takes rights away: alice is blocked although everyone may read, while bob falls back to
// the everyone-row.
TEST_F(ShareQueriesTest, EffectivePermissionPrefersTheUsersOwnRow) {
  std::string dir = makeShare("owner");
  EXPECT_TRUE(shares_->GetEffectivePermission(dir, "alice").notFound());
  ASSERT_TRUE(grant(dir, std::nullopt, true, false, false).ok());
  ASSERT_TRUE(grant(dir, std::string("alice"), false, false, true).ok());
  auto alice = shares_->GetEffectivePermission(dir, "alice");
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->GranteeID, std::optional<std::string>("alice"));
  EXPECT_TRUE(alice->IsBlocked);
  auto bob = shares_->GetEffectivePermission(dir, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_FALSE(bob->GranteeID.has_value());
  EXPECT_TRUE(bob->CanRead);
}

// Each share sets up a different combination of everyone-row and own row for alice. The expected
// lists run in the reverse of the order in which the shares are made.
TEST_F(ShareQueriesTest, AccessibleListingFollowsTheRowThatDecides) {
  // One share per situation, each owned by "owner".
  std::string open = makeShare("owner");         // everyone reads
  std::string blocked = makeShare("owner");      // everyone reads, alice blocked
  std::string personal = makeShare("owner");     // no everyone-row, alice reads
  std::string closed = makeShare("owner");       // no rows at all
  std::string evBlocked = makeShare("owner");    // everyone-row reads+writes but is blocked
  std::string aliceNoRead = makeShare("owner");  // everyone reads, alice's row grants nothing
  ASSERT_TRUE(grant(open, std::nullopt, true, false, false).ok());
  ASSERT_TRUE(grant(blocked, std::nullopt, true, false, false).ok());
  // Read and write are set along with the block, so the share's absence from alice's list can come
  // only from IsBlocked.
  ASSERT_TRUE(grant(blocked, std::string("alice"), true, true, true).ok());
  ASSERT_TRUE(grant(personal, std::string("alice"), true, true, false).ok());
  ASSERT_TRUE(grant(evBlocked, std::nullopt, true, true, true).ok());
  ASSERT_TRUE(grant(aliceNoRead, std::nullopt, true, false, false).ok());
  ASSERT_TRUE(grant(aliceNoRead, std::string("alice"), false, false, false).ok());
  (void)closed;

  // Newest first; the owner never sees their own shares here.
  EXPECT_EQ(accessibleIDs("alice"), (std::vector<std::string>{evBlocked, personal, open}));
  // bob has no row of his own, so he gets the four shares with a readable everyone-row; personal
  // and closed are missing.
  EXPECT_EQ(accessibleIDs("bob"),
            (std::vector<std::string>{aliceNoRead, evBlocked, blocked, open}));
  EXPECT_TRUE(accessibleIDs("owner").empty());

  auto list = shares_->ListAccessible("alice");
  ASSERT_TRUE(list.ok());
  for (const auto& d : *list) {
    // A blocked everyone-row lists the share but grants no write right.
    bool writes = d.ID == personal;
    EXPECT_EQ(d.CanWrite, writes) << d.ID;
    EXPECT_EQ(d.CanDelete, writes) << d.ID;
    EXPECT_EQ(d.OwnerName, "name-owner");
  }
}

// 45 shares plus 10 attempts against a limit of 50 leave room for 5. If counting and inserting
// were separate steps, two threads could both see 49 and end at 51.
TEST_F(ShareQueriesTest, OwnerLimitHoldsUnderConcurrentCreation) {
  for (int i = 0; i < 45; ++i) makeShare("alice");
  std::atomic<int> created{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      SharedDirectory d;
      d.ID = newUUID();
      d.OwnerID = "alice";
      d.PathHash = d.ID;
      d.DisplayName = "x";
      auto r = shares_->CreateDirectory(d, 50);
      // Errors are counted apart from refusals, so a failure caused by the threads colliding
      // cannot pass as the limit at work.
      if (!r.ok())
        ++failed;
      else if (*r)
        ++created;
      else
        ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM shared_directories WHERE owner_id = ?", "alice"), 50);
}

TEST_F(ShareQueriesTest, SamePathHashTwiceFailsForOneOwnerOnly) {
  makeShare("alice", "h1");
  SharedDirectory d;
  d.ID = newUUID();
  d.OwnerID = "alice";
  d.PathHash = "h1";
  d.DisplayName = "again";
  EXPECT_FALSE(shares_->CreateDirectory(d, 50).ok());
  // d is used again with the same id: the refused insert left no row behind, and the hash has to
  // be unique per owner only.
  d.OwnerID = "bob";
  auto other = shares_->CreateDirectory(d, 50);
  EXPECT_TRUE(other.ok() && *other);
}

TEST_F(ShareQueriesTest, ReplaceFileCacheIsAllOrNothing) {
  std::string dir = makeShare("owner");
  // Files count 10 bytes and folders 0, which makes the totals below easy to trace.
  auto entry = [&](std::string id, std::string path, std::string name, bool isDir) {
    SharedFileEntry e;
    e.ID = std::move(id);
    e.DirectoryID = dir;
    e.RelativePath = std::move(path);
    e.FileName = std::move(name);
    e.IsDir = isDir;
    e.FileSize = isDir ? 0 : 10;
    return e;
  };
  ASSERT_TRUE(
      shares_
          ->ReplaceFileCache(dir, {entry("f1", "/", "b", false), entry("f2", "/", "B", false),
                                   entry("f3", "/", "z", true), entry("f4", "/z", "in", false)})
          .ok());
  // Lists the direct children only: f4 lies in /z and does not appear.
  auto root = shares_->ListFiles(dir, "/");
  ASSERT_TRUE(root.ok());
  std::vector<std::string> names;
  for (const auto& e : *root) names.push_back(e.FileName);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "B", "b"}));  // folders first, then bytes

  // A duplicate id fails the second insert: the old index must stay whole.
  EXPECT_FALSE(
      shares_
          ->ReplaceFileCache(dir, {entry("n1", "/", "new", false), entry("n1", "/", "dup", false)})
          .ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM shared_file_cache WHERE directory_id = ?", dir), 4);
  auto stats = shares_->GetShareStats(dir);
  ASSERT_TRUE(stats.ok());
  // Files b, B and in count, folder z does not: 3 files of 10 bytes make 30.
  EXPECT_EQ(stats->FilesCount, 3);
  EXPECT_EQ(stats->TotalSize, 30);

  EXPECT_TRUE(shares_->DeleteFileEntry(dir, "/", "b").ok());
  // The row is already gone, and deleting nothing is reported as not found instead of success.
  EXPECT_TRUE(shares_->DeleteFileEntry(dir, "/", "b").error().notFound);
  ASSERT_TRUE(shares_->DeleteDirectory(dir).ok());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM shared_file_cache"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM share_permissions"), 0);
}

TEST_F(ShareQueriesTest, ReadersNeverSeeAHalfReplacedIndex) {
  std::string dir = makeShare("owner");
  // Two index versions of different sizes, replaced back and forth.
  auto version = [&](int n, const std::string& tag) {
    std::vector<SharedFileEntry> v;
    for (int i = 0; i < n; ++i) {
      SharedFileEntry e;
      e.ID = newUUID();
      e.DirectoryID = dir;
      e.RelativePath = "/";
      // The name starts with the version's letter, which lets the reader thread tell where an
      // entry came from.
      e.FileName = tag + std::to_string(i);
      e.FileSize = 1;
      v.push_back(std::move(e));
    }
    return v;
  };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto files = shares_->ListFiles(dir, "/");
      if (!files) continue;
      ++reads;
      size_t a = 0;
      // Counts the entries of version a. A mix such as 120 a and 200 b entries fits none of the
      // allowed cases below and counts as torn.
      for (const auto& f : *files) a += f.FileName[0] == 'a';
      // Whole "a" version (300 entries) or whole "b" version (200), or the empty start.
      bool whole =
          (a == 300 && files->size() == 300) || (a == 0 && files->size() == 200) || files->empty();
      if (!whole) ++torn;
    }
  });
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(shares_->ReplaceFileCache(dir, version(300, "a")).ok());
    ASSERT_TRUE(shares_->ReplaceFileCache(dir, version(200, "b")).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one successful read, zero torn reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zerv
