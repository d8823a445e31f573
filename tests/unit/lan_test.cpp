// LAN parties without the network: key handling, address arithmetic, the
// membership queries against a real migrated database, and the task group
// that runs kicks.
#include "database/queries/lan.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "temp_db.h"
#include "util/keyed_mutex.h"
#include "util/task_group.h"
#include "wg/manager.h"

namespace fs = std::filesystem;
using zerv::LANParty;
using zerv::LANPartyMember;
using zerv::LANQueries;
using zerv::Status;
using zerv::db::Conn;
using zerv::db::DB;

namespace {

// EVP_DecodeBlock writes three bytes for every four characters and counts the '=' padding as zero
// bytes, so a 44-character key comes back as 33 bytes, the last one not part of the key. Callers
// therefore use the first 32 only. Text it cannot decode gives -1, which becomes an empty string
// here.
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(WGKeys, GeneratedPairIsClampedDistinctAndAValidKeyText) {
  auto a = zerv::wg::GenerateKeypair();
  auto b = zerv::wg::GenerateKeypair();
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  for (const auto* kp : {&*a, &*b}) {
    for (const auto& key : {kp->PrivateKey, kp->PublicKey}) {
      // Base64 turns 32 bytes into eleven groups of four characters, 44 in all. Eleven groups
      // could carry 33 bytes, so exactly one '=' closes the text.
      EXPECT_EQ(key.size(), 44u);
      EXPECT_EQ(key.back(), '=');
      EXPECT_TRUE(zerv::wg::IsValidKey(key)) << key;
    }
    std::string raw = decodeBase64(kp->PrivateKey);
    // ASSERT rather than EXPECT, because the lines below index raw[31] and must not run on a
    // shorter string.
    ASSERT_GE(raw.size(), 32u);
    auto first = static_cast<unsigned char>(raw[0]);
    auto last = static_cast<unsigned char>(raw[31]);
    // X25519 clamping clears the low three bits of the first byte, clears the top bit of the last
    // byte and sets the bit below it. A first byte of 0xFF becomes 0xF8, and a last byte of 0xFF
    // becomes 0x7F.
    EXPECT_EQ(first & 7, 0);
    EXPECT_EQ(last & 0x80, 0);
    EXPECT_EQ(last & 0x40, 0x40);
  }
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  EXPECT_NE(a->PublicKey, b->PublicKey);
}

TEST(WGKeys, PublicKeyBelongsToThePrivateKey) {
  auto kp = zerv::wg::GenerateKeypair();
  ASSERT_TRUE(kp.ok()) << kp.message();
  const std::string priv = decodeBase64(kp->PrivateKey);
  // OpenSSL derives the public key a second time from the private bytes, so the pair is checked
  // against an independent calculation. The length of 32 leaves out the padding byte that
  // decodeBase64 appends, and the unique_ptr frees the key even when an ASSERT returns early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(priv.data()), 32),
      EVP_PKEY_free);
  ASSERT_TRUE(k);
  unsigned char pub[32];
  size_t n = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k.get(), pub, &n), 1);
  // EVP_EncodeBlock writes 44 characters and then a NUL, which lands on the string's own
  // terminator.
  std::string text(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), pub, 32);
  EXPECT_EQ(kp->PublicKey, text);
}

TEST(WGKeys, OnlyCanonicalBase64Of32BytesIsAKey) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The 43 characters before the '=' carry 258 bits for 256 bits of key, so the last of them has
  // two spare bits that must be zero. 'o' is 40, binary 101000, and passes; 'p' is 41, binary
  // 101001, and would decode to the same bytes, so a second spelling of one key is refused.
  const std::vector<Case> cases = {
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"", false},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", false},    // no padding
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo==", false},  // 45 characters
      {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", false},   // URL alphabet
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=", false},   // spare bits set
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066Spjqq Tmo=", false},   // blank inside
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm==", false},   // 31 bytes
      {"-hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTo=", false},   // option-like
  };
  for (const auto& c : cases) EXPECT_EQ(zerv::wg::IsValidKey(c.key), c.valid) << c.key;
}

TEST(WGAddresses, ServerAddressIsHostOneWithThePrefixKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.42.0.0/24", "10.42.0.1/24"}, {"192.168.50.0/24", "192.168.50.1/24"},
      {"10.1.2.3/16", "10.1.2.1/16"},   {"10.9.8.77/20", "10.9.8.1/20"},
      {"10.42.0.0", "10.42.0.1/24"},    {"fd00::/64", "fd00::/64"},
      {"10.42.0/24", "10.42.0/24"},     {"1.2.3.4/", "1.2.3.1/"},
  };
  for (const auto& [subnet, want] : cases)
    EXPECT_EQ(zerv::wg::subnetToServerIP(subnet), want) << subnet;
}

TEST(LANAddresses, MemberAddressAndHostNumber) {
  // The first three numbers come from the subnet and the host number becomes the fourth; the
  // prefix is dropped and does not shape the result.
  EXPECT_EQ(LANQueries::FormatIP("10.42.0.0/24", 7), "10.42.0.7");
  EXPECT_EQ(LANQueries::FormatIP("192.168.5.0/16", 254), "192.168.5.254");
  EXPECT_EQ(LANQueries::FormatIP("10.42/24", 3), "10.42.0.3");  // unread numbers stay 0
  EXPECT_EQ(LANQueries::FormatIP("garbage", 2), "0.0.0.2");

  // HostOf goes the other way and reads the fourth number, passing over a /32 suffix. Without four
  // numbers it gives no value, so a bad address cannot be taken for host 0.
  EXPECT_EQ(LANQueries::HostOf("10.42.0.9"), 9);
  EXPECT_EQ(LANQueries::HostOf("10.42.0.254/32"), 254);
  EXPECT_EQ(LANQueries::HostOf("10.42.0"), std::nullopt);
  EXPECT_EQ(LANQueries::HostOf("a.b.c.d"), std::nullopt);
}

// Each test gets its own migrated database with three users and no parties. The helpers go through
// LANQueries, as the tests do, and an ASSERT that fails inside a helper returns from that helper
// only; the test body carries on.
class LANQueriesTest : public zerv::test::TempDBTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openTempDB("zerv-lanq"));
    ASSERT_TRUE(db_->Migrate().ok());
    exec(
        "INSERT INTO users (id, username, public_key) VALUES ('u1', 'one', 'k1'), "
        "('u2', 'two', 'k2'), ('u3', 'three', 'k3')");
  }
  void exec(const std::string& sql) {
    Status s = db_->write([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
  void party(const std::string& id) {
    LANParty p;
    p.ID = id;
    p.Name = "party " + id;
    p.CreatorID = "u1";
    ASSERT_TRUE(q().CreateParty(p).ok());
  }
  void member(const std::string& party, const std::string& user, const std::string& key,
              const std::string& ip) {
    LANPartyMember m;
    // The id is built from party and user, so one user can join several parties, and the same pair
    // can be added again once its earlier row has been removed.
    m.ID = party + "-" + user;
    m.PartyID = party;
    m.UserID = user;
    m.PublicKey = key;
    m.AssignedIP = ip;
    Status s = q().AddMember(m);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  // ASSERT cannot be used in a function that returns a value, so a failed query is reported by
  // EXPECT and answered with -1, which no test expects as a host number.
  int64_t next() {
    auto n = q().GetNextIPSimple();
    EXPECT_TRUE(n.ok()) << n.message();
    return n.ok() ? *n : -1;
  }
  LANQueries q() const { return LANQueries(db_); }
};

TEST_F(LANQueriesTest, NextHostIsOneAboveTheHighestOfActiveParties) {
  // With no members the numbering starts at 2, since host 1 is the server's address.
  EXPECT_EQ(next(), 2);
  party("a");
  party("b");
  member("a", "u1", "K1", "10.42.0.2");
  member("a", "u2", "K2", "10.42.0.3");
  member("b", "u3", "K3", "10.42.0.9");
  EXPECT_EQ(next(), 10);
  ASSERT_TRUE(q().RemoveMember("b", "u3").ok());
  EXPECT_EQ(next(), 4);  // freed numbers below the highest are not reused
  member("b", "u3", "K3", "10.42.0.77");
  // While party b is active its host 77 would make the next number 78; afterwards only hosts 2 and
  // 3 of party a count.
  ASSERT_TRUE(q().DeactivateParty("b").ok());
  EXPECT_EQ(next(), 4);  // an inactive party's members no longer count
  // An address without a readable host number is passed over instead of failing the query or
  // counting as a high number.
  member("a", "u3", "K3", "not-an-address");
  EXPECT_EQ(next(), 4);
}

TEST_F(LANQueriesTest, LowestFreeHostFillsGapsAndIsNoneWhenAllAreTaken) {
  party("a");
  auto free = q().GetLowestFreeHost();
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, 2);
  member("a", "u1", "K1", "10.42.0.2");
  // Host 254 is the top of the range, so one above the highest would be 255. The search from the
  // bottom finds the gap at 3 instead.
  member("a", "u2", "K2", "10.42.0.254");
  free = q().GetLowestFreeHost();
  ASSERT_TRUE(free.ok());
  EXPECT_EQ(*free, 3);

  // 253 memberships in one transaction fill every host number.
  ASSERT_TRUE(q().RemoveMember("a", "u1").ok());
  // Both members have to go first, because the loop below hands out hosts 2 and 254 itself.
  ASSERT_TRUE(q().RemoveMember("a", "u2").ok());
  Status s = db_->tx([&](Conn& c) -> Status {
    for (int h = 2; h <= 254; ++h) {
      std::string u = "f" + std::to_string(h);
      if (auto st = c.prepare("INSERT INTO users (id, username, public_key) VALUES (?, ?, ?)")
                        .bindAll(u, u, u)
                        .run();
          !st.ok())
        return st;
      if (auto st = c.prepare("INSERT INTO lan_party_members (id, party_id, user_id, public_key, "
                              "assigned_ip) VALUES (?, 'a', ?, ?, ?)")
                        .bindAll(u, u, "key" + u, "10.42.0." + std::to_string(h))
                        .run();
          !st.ok())
        return st;
    }
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.message();
  free = q().GetLowestFreeHost();
  ASSERT_TRUE(free.ok());
  // A full range is a successful query with no value, which callers must tell apart from a failed
  // one.
  EXPECT_EQ(*free, std::nullopt);
}

TEST_F(LANQueriesTest, MembershipLookupsCountOnlyActiveParties) {
  party("a");
  party("b");
  party("gone");
  member("a", "u1", "K1", "10.42.0.2");
  // The same user, key and address in a second party: the peer list must merge the two rows, and
  // IsUserInOtherParty must find this one when asked about party a.
  member("b", "u1", "K1", "10.42.0.2");
  member("a", "u2", "K2", "10.42.0.3");
  member("gone", "u3", "K3", "10.42.0.4");
  ASSERT_TRUE(q().DeactivateParty("gone").ok());

  auto peers = q().GetAllActivePeers();
  ASSERT_TRUE(peers.ok());
  std::set<std::string> got;
  for (const auto& p : *peers) got.insert(p.PublicKey + "@" + p.AssignedIP);
  EXPECT_EQ(got, (std::set<std::string>{"K1@10.42.0.2", "K2@10.42.0.3"}));
  EXPECT_EQ(peers->size(), 2u);  // u1's two rows are one peer

  auto users = q().GetAllActiveMemberUserIDs();
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(std::set<std::string>(users->begin(), users->end()),
            (std::set<std::string>{"u1", "u2"}));

  EXPECT_TRUE(*q().IsUserInOtherParty("a", "u1"));
  EXPECT_FALSE(*q().IsUserInOtherParty("a", "u2"));
  EXPECT_FALSE(*q().IsUserInOtherParty("a", "u3"));  // only in the inactive party

  auto peer = q().GetUserPeer("u1");
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->AssignedIP, "10.42.0.2");
  EXPECT_EQ(peer->Username, "one");
  EXPECT_TRUE(q().GetUserPeer("u3").notFound());

  EXPECT_EQ(*q().KeyHolderOtherThan("K1", "u2"), std::optional<std::string>("u1"));
  // u1 holds K1 in two parties, yet a user's own rows never count as another holder.
  EXPECT_EQ(*q().KeyHolderOtherThan("K1", "u1"), std::nullopt);
  EXPECT_EQ(*q().KeyHolderOtherThan("K3", "u1"), std::nullopt);  // inactive party

  auto members = q().GetMembers("a");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].UserID, "u1");
  EXPECT_EQ((*members)[1].Username, "two");
  EXPECT_FALSE((*members)[0].JoinedAt.isZero());
  EXPECT_TRUE(q().GetMemberByUser("a", "u3").notFound());

  auto active = q().GetActiveParties();
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, "a");
  EXPECT_EQ((*active)[1].ID, "b");
  // Looking a party up by id still finds an inactive one, unlike the list of active parties above.
  auto gone = q().GetParty("gone");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->Active);
  EXPECT_TRUE(q().GetParty("nope").notFound());
}

TEST(TaskGroup, ABlockedTaskDoesNotHoldBackTheNext) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> secondRan;
  {
    zerv::TaskGroup g;
    g.spawn([gate] { gate.wait(); });
    g.spawn([&secondRan] { secondRan.set_value(); });
    // The time limit turns a group that runs its tasks one after another into a failure instead of
    // a hang. EXPECT matters too: returning here would skip release.set_value(), and the group's
    // destructor would wait for a task that is still blocked.
    EXPECT_EQ(secondRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    release.set_value();
  }  // destruction joins the first task
}

}  // namespace

namespace {

TEST(KeyedMutex, OneKeyWaitsForItsHolderWhileOtherKeysGoAhead) {
  zerv::KeyedMutex locks;
  std::atomic<bool> secondHolderIn{false};
  // Declared outside the block so that it can be joined after held has been released; joining
  // while alice is still locked would never end.
  std::thread sameKey;
  {
    auto held = locks.lock("alice");
    sameKey = std::thread([&] {
      auto g = locks.lock("alice");
      secondHolderIn = true;
    });
    // Another key is not held up by alice's holder.
    auto other = std::async(std::launch::async, [&] { auto g = locks.lock("bob"); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // This holds whether the thread is already waiting or has not yet reached the lock, so the
    // check does not depend on timing.
    EXPECT_FALSE(secondHolderIn);
  }
  sameKey.join();
  EXPECT_TRUE(secondHolderIn);
  auto again = locks.lock("alice");  // the entry was dropped and is made afresh
}

}  // namespace
