// Login by public key through the real server: challenge, verify, refresh,
// logout, and the checks that refuse a caller.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "harness.h"
#include "util/time.h"
#include "ws_client.h"

using namespace zt;
using namespace std::chrono_literals;

namespace {

// Direct access to the server's database file, for rows whose routes come
// later (invites, bans, timeouts) and for checking what was stored.
class DBFile {
 public:
  // Opens a second connection to the database file that the running server uses, so a test can
  // plant rows behind the server's back and read what it stored.
  explicit DBFile(const std::filesystem::path& p) {
    sqlite3_open(p.c_str(), &h_);
    // Server and test lock the same file. With this timeout a statement waits up to 5 seconds for
    // the lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(h_, 5000);
  }
  // sqlite3_close refuses to close while a statement is still open, so text() has to finalize its
  // statement on every path.
  ~DBFile() { sqlite3_close(h_); }

  // Runs the SQL as it stands, with values already spliced in by the caller, so those values must
  // not contain a single quote. A failure is recorded but does not stop the test, and later checks
  // then run without the row.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
    // err stays null on success, and streaming a null char pointer is not allowed, hence the
    // fallback to "".
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // First column of the first row as text; nullopt when there is no row.
  std::optional<std::string> text(const std::string& sql, const std::string& arg = "") {
    // Stays null when prepare fails; sqlite3_finalize accepts null, so both paths share the
    // cleanup below.
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      // An empty arg binds nothing. A `?` in the SQL then stays NULL, and a comparison such as `id
      // = ?` matches no row.
      if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        auto p = sqlite3_column_text(st, 0);
        // A NULL column becomes "", so nullopt is left for "no row" or SQL that failed to prepare.
        // The text is copied here because SQLite frees its buffer in sqlite3_finalize.
        out = p ? reinterpret_cast<const char*>(p) : "";
      }
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h_);
    }
    sqlite3_finalize(st);
    return out;
  }
  // Reads any integer in the first column, a COUNT(*) as well as a plain column such as `uses`. No
  // row gives -1, which no test expects, so a missing row fails the comparison. A NULL or
  // non-numeric value makes std::stoll throw.
  int64_t count(const std::string& sql, const std::string& arg = "") {
    return std::stoll(text(sql, arg).value_or("-1"));
  }

 private:
  sqlite3* h_ = nullptr;
};

// The exact bytes of an error answer, final newline included: errorBody("unknown key") gives
// {"error":"unknown key"} and a line feed. Tests compare whole bodies, so an extra member or a
// missing newline counts as a failure.
std::string errorBody(const std::string& msg) {
  return boost::json::serialize(boost::json::object{{"error", msg}}) + "\n";
}

// A macro rather than a function, so that a failure is reported at the line of the calling test.
// `res` is usually a call that sends a request and may spend a challenge or token, so it is
// evaluated once into r_. The do/while makes the expansion a single statement.
#define EXPECT_REFUSED(res, wantStatus, wantMsg)       \
  do {                                                 \
    auto r_ = (res);                                   \
    EXPECT_EQ(r_.status, wantStatus) << r_.body;       \
    EXPECT_EQ(r_.body, errorBody(wantMsg)) << r_.body; \
  } while (0)

// Lowercase hex of the SHA-256 of the text, high half of each byte first, so byte 0x0f becomes
// "0f". This is the form in which refresh_tokens.token_hash is looked up below.
std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Respells hex text in the other case: the bytes it encodes stay the same while the text differs.
// The cast to unsigned char is needed because std::toupper is undefined for negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes the body as raw text, so the table tests can send broken JSON, unknown members or nothing
// at all. A query string goes in as part of the path.
HttpResponse post(const TestServer& srv, const std::string& path, const std::string& body,
                  const Headers& h = {}) {
  return srv.request("POST", path, body, h);
}

// The test connects from loopback; this header is how it makes the server see another client
// address.
Headers fromIP(const std::string& ip) {
  return {{"X-Forwarded-For", ip}};
}

// Posts every body at once: all connections are opened first, then the
// requests are written back to back, so the server handles them side by side.
std::vector<HttpResponse> postAtOnce(int port, const std::string& path,
                                     const std::vector<std::string>& bodies) {
  // Kept in the order of `bodies`, so that the answer at index i belongs to the body at index i.
  std::vector<int> fds;
  for (size_t i = 0; i < bodies.size(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the connection from the listen backlog, so this succeeds before the
    // server has accepted it and no request work starts yet.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < bodies.size(); ++i) {
    // "Connection: close" matters for the read loop below, which runs until the server closes the
    // socket; on a kept-alive connection it would block after the answer.
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
    // With MSG_NOSIGNAL, a socket the server has already closed makes send fail with an error
    // instead of raising SIGPIPE, which would end the whole test process.
    EXPECT_EQ(::send(fds[i], req.data(), req.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(req.size()));
  }
  std::vector<HttpResponse> out;
  // Reading starts after the last request is written. Answers that arrive early wait in their
  // socket buffers, so reading them one by one does not serialize the server's work.
  for (int fd : fds) {
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9. A reply too short to
    // hold them leaves the default status in place. The body is whatever follows the first blank
    // line, with no transfer decoding.
    HttpResponse r;
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    if (auto p = raw.find("\r\n\r\n"); p != std::string::npos) r.body = raw.substr(p + 4);
    out.push_back(std::move(r));
  }
  return out;
}

// Builds a complete, correctly signed verify request in advance, so that no signing time spreads
// out the requests of a race.
std::string verifyBody(const Key& k, const std::string& nonce) {
  return boost::json::serialize(boost::json::object{
      {"public_key", k.publicKey()}, {"nonce", nonce}, {"signature", k.signNonce(nonce)}});
}

WsClient::Options withToken(const std::string& token) {
  WsClient::Options o;
  o.token = token;
  return o;
}

// A server with its owner registered; registration stays closed.
class AuthTest : public ::testing::Test {
 protected:
  // Runs before each test on that test's own server. The first registration needs no invite, and
  // registerUser throws if it is refused, so a test body can rely on `owner` being logged in.
  void SetUp() override { owner = registerUser(srv, "owner"); }

  // Plants an invite created by the owner. maxUses 0 means unlimited. The row id is built from the
  // code, so a code can be used once per test. expiresAt is pasted in as an SQL expression: a date
  // needs its own single quotes, and the default NULL means no expiry.
  void addInvite(const std::string& code, int maxUses, int uses,
                 const std::string& expiresAt = "NULL") {
    db.exec("INSERT INTO invites (id, code, creator_id, max_uses, uses, expires_at) VALUES ('inv-" +
            code + "', '" + code + "', '" + owner.userID + "', " + std::to_string(maxUses) + ", " +
            std::to_string(uses) + ", " + expiresAt + ")");
  }

  // The order of these members matters: db is initialized from srv.dbPath(), so srv has to exist
  // first, and destruction in reverse order closes the connection before the server goes away.
  TestServer srv;
  DBFile db{srv.dbPath()};
  Session owner;
};

// ---- challenge -------------------------------------------------------------

TEST_F(AuthTest, ChallengeRefusalsInOrder) {
  // Each invite has one defect: this one is unlimited but past its date, the next has no date but
  // 2 of 2 uses spent. The expected message therefore names the check that refused it.
  addInvite("expired0", 0, 0, "'2000-01-01 00:00:00'");
  addInvite("usedup00", 2, 2);
  db.exec("INSERT INTO banned_ips (ip, banned_by) VALUES ('203.0.113.7', '" + owner.userID + "')");
  // No case registers this key, so requests that carry it whole go down the path for unknown keys.
  const std::string key = Key().publicKey();
  auto body = [&](const std::string& user) {
    return R"({"public_key":")" + key + R"(","username":")" + user + R"("})";
  };
  // `target` is a query string appended to the path. Several cases break more than one rule to pin
  // the order of the checks: "banned address" sends the one-letter name "x" and no invite, either
  // of which would give 400, yet it must get the 403.
  struct Case {
    const char* name;
    std::string target, body;
    Headers headers;
    int status;
    std::string msg;
  } cases[] = {
      {"not JSON", "", "nope", {}, 400, "invalid request body"},
      {"empty body", "", "", {}, 400, "invalid request body"},
      {"unknown member",
       "",
       R"({"public_key":")" + key + R"(","invite":"x"})",
       {},
       400,
       "invalid request body"},
      {"key not text", "", R"({"public_key":5})", {}, 400, "invalid request body"},
      {"no key", "", R"({"username":"bob"})", {}, 400, "public_key is required"},
      {"62 digits",
       "",
       R"({"public_key":")" + key.substr(2) + R"("})",
       {},
       400,
       "invalid public key (expected 64 hex chars)"},
      {"66 digits",
       "",
       R"({"public_key":")" + key + R"(00"})",
       {},
       400,
       "invalid public key (expected 64 hex chars)"},
      {"not hex",
       "",
       R"({"public_key":")" + key.substr(1) + R"(g"})",
       {},
       400,
       "invalid public key (expected 64 hex chars)"},
      {"unknown key without a name",
       "",
       R"({"public_key":")" + key + R"("})",
       {},
       404,
       "unknown key, provide username to register"},
      // The address ban comes before the name rule and the invite.
      {"banned address", "", body("x"), fromIP("203.0.113.7"), 403,
       "your IP address is banned from this server"},
      {"short name", "", body("x"), {}, 400, "username must be 2-32 characters"},
      {"name with a space inside",
       "?invite=nothing",
       body("bo b"),
       {},
       400,
       "username can only contain letters, numbers, _ and -"},
      {"no invite", "", body("newbie"), {}, 400, "invite code required"},
      {"unknown invite", "?invite=nothing", body("newbie"), {}, 400, "invalid invite code"},
      {"invite in another case",
       "?invite=EXPIRED0",
       body("newbie"),
       {},
       400,
       "invalid invite code"},
      {"expired invite", "?invite=expired0", body("newbie"), {}, 400, "invite code expired"},
      {"used-up invite", "?invite=usedup00", body("newbie"), {}, 400, "invite code fully used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED(post(srv, "/api/auth/challenge" + c.target, c.body, c.headers), c.status, c.msg);
  }
  // A refused challenge has no side effects: the used-up invite stays at 2, and no pending
  // challenge is stored.
  EXPECT_EQ(db.count("SELECT uses FROM invites WHERE code = 'usedup00'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM auth_challenges"), 0);
}

TEST_F(AuthTest, ChallengeOfAKnownKeyIgnoresNameAndInvite) {
  // Neither the bad name nor the missing invite matter for a registered key.
  auto r = challenge(srv, owner.publicKey, "!! not a name !!", "no-such-invite");
  ASSERT_EQ(r.status, 200) << r.body;
  auto nonce = nonceOf(r);
  // 64 lowercase hex digits, that is 32 bytes.
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body, "{\"nonce\":\"" + nonce + "\"}\n");

  // In SQL, joining NULL with || gives NULL, which text() would turn into "". The result "|"
  // therefore shows that the row exists and that both columns hold empty text, so the name and
  // invite sent above were dropped.
  EXPECT_EQ(
      db.text("SELECT username || '|' || invited_by FROM auth_challenges WHERE public_key = ?",
              owner.publicKey),
      "|");
  // The expiry is stored in the seconds form, about five minutes ahead.
  auto stored =
      db.text("SELECT expires_at FROM auth_challenges WHERE public_key = ?", owner.publicKey);
  ASSERT_TRUE(stored);
  // 19 characters is the length of "2000-01-01 00:00:00", with no fraction and no zone.
  EXPECT_EQ(stored->size(), 19u) << *stored;
  auto exp = zerv::parseDBTime(*stored);
  ASSERT_TRUE(exp);
  // The bounds are loose downwards because the seconds form drops fractions and the request takes
  // time; the value can fall below five minutes but must not exceed it.
  auto ahead = exp->sub(zerv::Time::now());
  EXPECT_GT(ahead, 4min);
  EXPECT_LE(ahead, 5min);

  auto s = sessionOf(answer(srv, owner.key, nonce), owner.key);
  EXPECT_EQ(s.userID, owner.userID);
  EXPECT_TRUE(s.isOwner);
}

TEST_F(AuthTest, InvitesAdmitAndAreCountedAtChallenge) {
  // One invite with its single use left, and one without a limit that already counts 7 uses.
  addInvite("once0001", 1, 0);
  addInvite("future01", 0, 7, "'2999-01-01 00:00:00'");

  // The single use is spent by the challenge, even though nobody answers it.
  Key first;
  ASSERT_EQ(challenge(srv, first.publicKey(), "first", "once0001").status, 200);
  EXPECT_EQ(db.count("SELECT uses FROM invites WHERE code = 'once0001'"), 1);
  // The pending challenge stores the id of the invite's creator, not the code, and registration
  // later copies it to the user row, as the guest below shows.
  EXPECT_EQ(
      db.text("SELECT invited_by FROM auth_challenges WHERE public_key = ?", first.publicKey()),
      owner.userID);
  // Uses a fresh key, because a key that is already registered would skip the invite check.
  EXPECT_REFUSED(challenge(srv, Key().publicKey(), "second", "once0001"), 400,
                 "invite code fully used");

  // An unlimited invite with a future expiry admits, and the inviter is recorded.
  auto guest = registerUser(srv, "guest", "future01");
  EXPECT_FALSE(guest.isOwner);
  // Uses are counted even when max_uses is 0: 7 becomes 8.
  EXPECT_EQ(db.count("SELECT uses FROM invites WHERE code = 'future01'"), 8);
  EXPECT_EQ(db.text("SELECT invited_by FROM users WHERE id = ?", guest.userID), owner.userID);
  // Once registered, the key alone is enough; no name or invite is sent.
  auto again = login(srv, guest.key);
  EXPECT_EQ(again.userID, guest.userID);
}

TEST(AuthRegistration, OpenRegistrationNeedsNoInvite) {
  // Without this setting the second registration below would need an invite.
  TestServer open("[registration]\nopen = true\n");
  EXPECT_TRUE(registerUser(open, "first").isOwner);
  auto second = registerUser(open, "second");
  EXPECT_FALSE(second.isOwner);
}

TEST_F(AuthTest, ANewChallengeReplacesTheOldOne) {
  auto n1 = nonceOf(challenge(srv, owner.publicKey));
  auto n2 = nonceOf(challenge(srv, owner.publicKey));
  ASSERT_NE(n1, n2);
  // The table holds one pending challenge per public key, so the second request overwrote the row
  // of the first.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM auth_challenges"), 1);
  // The order of these two answers matters: n1 is refused against the stored n2, and that attempt
  // removes the row, so even the correct n2 then finds nothing.
  EXPECT_REFUSED(answer(srv, owner.key, n1), 401, "nonce mismatch");
  // The failed answer used the challenge up.
  EXPECT_REFUSED(answer(srv, owner.key, n2), 401, "no pending challenge");
}

// ---- verify ----------------------------------------------------------------

TEST_F(AuthTest, VerifyRefusalsInOrder) {
  const std::string pk = owner.publicKey;
  // Valid hex for 32 bytes of 0xaa. A fixed nonce lets the signature be made once and lets plant()
  // store the matching row.
  const std::string goodNonce = std::string(64, 'a');
  const std::string goodSig = owner.key.signNonce(goodNonce);
  // Writes a pending challenge directly, so a case can have an expiry in the past or a nonce that
  // is not hex. REPLACE keeps the insert valid if a row for the key is still there.
  auto plant = [&](const std::string& key, const std::string& nonce,
                   const std::string& expires = "2999-01-01 00:00:00") {
    db.exec("INSERT OR REPLACE INTO auth_challenges (public_key, nonce, expires_at) VALUES ('" +
            key + "', '" + nonce + "', '" + expires + "')");
  };
  // An empty `setup` means the case needs no planted row, and the loop skips it.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string body;
    int status;
    std::string msg;
  };
  auto req = [](const std::string& k, const std::string& n, const std::string& s) {
    return boost::json::serialize(
        boost::json::object{{"public_key", k}, {"nonce", n}, {"signature", s}});
  };
  // Still 64 characters long, but not hex. Verify finds the challenge by the key's text before
  // decoding it, so a row planted under this text is needed to reach the decoding error.
  const std::string badKey = "zz" + pk.substr(2);
  // Most cases fail several checks at once, and the message shows which comes first. "expired"
  // also sends the wrong nonce "0f" but must report the expiry; "key not hex" has a bad signature
  // and nonce too. "no challenge" relies on SetUp's registration having spent the owner's own
  // challenge.
  std::vector<Case> cases = {
      {"not JSON", {}, "{", 400, "invalid request body"},
      {"unknown member",
       {},
       R"({"public_key":"a","nonce":"b","signature":"c","x":1})",
       400,
       "invalid request body"},
      {"no signature",
       {},
       R"({"public_key":"a","nonce":"b"})",
       400,
       "public_key, nonce and signature are required"},
      {"empty nonce",
       {},
       req(pk, "", goodSig),
       400,
       "public_key, nonce and signature are required"},
      {"no challenge", {}, req(pk, goodNonce, goodSig), 401, "no pending challenge"},
      // Expiry is checked before the nonce.
      {"expired", [&] { plant(pk, goodNonce, "2000-01-01 00:00:00"); }, req(pk, "0f", goodSig), 401,
       "challenge expired"},
      {"nonce differs", [&] { plant(pk, goodNonce); }, req(pk, upper(goodNonce), goodSig), 401,
       "nonce mismatch"},
      // Decoding order: key, then signature, then nonce.
      {"key not hex", [&] { plant(badKey, "xx"); }, req(badKey, "xx", "yy"), 400,
       "invalid public key encoding"},
      {"signature not hex", [&] { plant(pk, "xx"); }, req(pk, "xx", "yy"), 400,
       "invalid signature encoding"},
      {"nonce not hex", [&] { plant(pk, "xx"); }, req(pk, "xx", goodSig), 400,
       "invalid nonce encoding"},
      {"signature over the hex text", [&] { plant(pk, goodNonce); },
       req(pk, goodNonce,
           [&] {
             // A genuine signature by the right key, but over the 64 hex characters instead of the
             // 32 bytes they encode. It must fail, which fixes what a client has to sign.
             std::string raw = owner.key.sign(goodNonce);
             std::string h;
             for (unsigned char b : raw) {
               static const char* d = "0123456789abcdef";
               h.push_back(d[b >> 4]);
               h.push_back(d[b & 15]);
             }
             return h;
           }()),
       401, "invalid signature"},
      {"signature by another key", [&] { plant(pk, goodNonce); },
       req(pk, goodNonce, Key().signNonce(goodNonce)), 401, "invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs directly before its own request, since the request uses up the planted row and several
    // cases share the owner's key.
    if (c.setup) c.setup();
    EXPECT_REFUSED(post(srv, "/api/auth/verify", c.body), c.status, c.msg);
  }
  // Every answered challenge left the table, right or wrong.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM auth_challenges"), 0);
}

TEST_F(AuthTest, VerifyOfAnUnknownKeyWithoutANameIsRefused) {
  // Only reachable when the key's user vanished after its challenge.
  Key k;
  auto nonce = std::string(64, '1');
  // The row is planted without a username, as a challenge for a known key would leave it. The
  // nonce and signature are valid, so the missing name is the sole reason for the refusal.
  db.exec("INSERT INTO auth_challenges (public_key, nonce, expires_at) VALUES ('" + k.publicKey() +
          "', '" + nonce + "', '2999-01-01 00:00:00')");
  EXPECT_REFUSED(answer(srv, k, nonce), 401, "unknown key");
}

TEST_F(AuthTest, AnsweringTwiceFindsNoChallenge) {
  auto nonce = nonceOf(challenge(srv, owner.publicKey));
  // Success consumes the challenge just as failure does, so a captured answer cannot be sent
  // again.
  ASSERT_EQ(answer(srv, owner.key, nonce).status, 200);
  EXPECT_REFUSED(answer(srv, owner.key, nonce), 401, "no pending challenge");
}

TEST_F(AuthTest, KeysAreMatchedByTheirExactText) {
  // The upper-case spelling decodes to the same key but is another user's text.
  auto r = challenge(srv, upper(owner.publicKey));
  EXPECT_REFUSED(r, 404, "unknown key, provide username to register");
}

TEST(AuthRegistration, TakenNameIsAConflict) {
  TestServer open("[registration]\nopen = true\n");
  registerUser(open, "taken");
  Key k;
  // The challenge does not look at whether the name is taken: nonceOf would throw if it were
  // refused. The conflict appears when verify tries to create the user.
  auto nonce = nonceOf(challenge(open, k.publicKey(), "taken"));
  EXPECT_REFUSED(answer(open, k, nonce), 409, "username or public key already taken");
  DBFile odb(open.dbPath());
  EXPECT_EQ(odb.count("SELECT COUNT(*) FROM users"), 1);
}

// ---- registration ----------------------------------------------------------

TEST(AuthRegistration, FirstUserBecomesOwnerWithoutInvite) {
  TestServer srv;  // registration closed
  Key k;
  // Blanks at the ends are accepted and kept: the untrimmed name is expected in the answer, the
  // user row and the audit entry. A blank inside a name, as in "bo b", is refused by
  // ChallengeRefusalsInOrder.
  auto nonce = nonceOf(challenge(srv, k.publicKey(), "  Alice_1  "));
  auto res = answer(srv, k, nonce);
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = boost::json::parse(res.body).as_object();
  const auto& u = v.at("user").as_object();

  DBFile db(srv.dbPath());
  const std::string id(u.at("id").as_string());
  // The expected created_at is built from the stored row, since the test cannot know the moment of
  // creation.
  auto created = zerv::parseDBTime(*db.text("SELECT created_at FROM users WHERE id = ?", id));
  ASSERT_TRUE(created);
  // The whole user record, in member order, with the row's creation time.
  const std::string wantUser = R"({"id":")" + id +
                               R"(","username":"  Alice_1  ","display_name":"  Alice_1  ",)"
                               R"("public_key":")" +
                               k.publicKey() +
                               R"(","avatar_url":"","is_owner":true,)"
                               R"("created_at":")" +
                               zerv::formatRFC3339(*created) + "\"}";
  // Compared as text because parsing would hide the member order. The extra "}" shows that "user"
  // is the last member of the answer, and the next check that "access_token" is the first.
  EXPECT_NE(res.body.find("\"user\":" + wantUser + "}"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.rfind("{\"access_token\":\"", 0), 0u) << res.body;
  EXPECT_EQ(res.body.back(), '\n');
  EXPECT_EQ(id.size(), 36u);

  EXPECT_EQ(db.text("SELECT username FROM users WHERE id = ?", id), "  Alice_1  ");
  // Without a forwarding header the address of the connection itself is recorded.
  EXPECT_EQ(db.text("SELECT last_ip FROM users WHERE id = ?", id), "127.0.0.1");
  EXPECT_EQ(
      db.count("SELECT COUNT(*) FROM user_roles WHERE user_id = ? AND role_id = 'everyone'", id),
      1);

  // The audit entry is written in the background.
  std::optional<std::string> audit;
  // Polls for up to 200 × 25 ms, about 5 seconds, and stops as soon as the row appears. If it
  // never does, `audit` stays empty and the comparison below fails cleanly.
  for (int i = 0; i < 200 && !audit; ++i) {
    audit = db.text(
        "SELECT user_id || '|' || action || '|' || target_type || '|' || target_id || '|' || "
        "details FROM audit_log WHERE action = 'member.join'");
    if (!audit) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(audit, id + "|member.join|user|" + id + R"(|{"username":"  Alice_1  "})");

  // The second user needs an invite.
  EXPECT_REFUSED(challenge(srv, Key().publicKey(), "bob"), 400, "invite code required");
}

TEST(AuthRegistration, MemberJoinIsBroadcastWithTheNewUser) {
  TestServer srv("[registration]\nopen = true\n");
  auto owner = registerUser(srv, "owner");
  WsClient ws(srv.port(), withToken(owner.accessToken));
  // The guest must not register before this first event arrives, or the broadcast could go out
  // before the hub knows this connection and the test would wait for nothing.
  ASSERT_TRUE(ws.readEvent()) << "the online list: the hub has the connection";
  auto guest = registerUser(srv, "guest");
  auto ev = ws.waitFor("member.join");
  ASSERT_TRUE(ev);
  const auto& p = ev->at("payload").as_object();
  EXPECT_EQ(p.at("id").as_string(), guest.userID);
  EXPECT_EQ(p.at("username").as_string(), "guest");
  EXPECT_FALSE(p.at("is_owner").as_bool());
  // The event goes to other members, so a user's address must not be in it.
  EXPECT_FALSE(p.contains("last_ip"));
  EXPECT_FALSE(std::string(p.at("created_at").as_string()).empty());
}

// A race is not lost on every run; several rounds make a fault show reliably.
constexpr int kRounds = 10;
// Requests per race. The expected counts are derived from it: one winner and kRacers - 1 losers,
// here 1 and 7.
constexpr int kRacers = 8;

TEST(AuthRegistration, RacingFirstRegistrationsMakeOneOwner) {
  for (int round = 0; round < kRounds / 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new server for each of the 5 rounds, because a race for ownership needs an empty users
    // table.
    TestServer srv("[registration]\nopen = true\n");
    // This constructor default-constructs the elements one by one, giving eight different keys.
    // Filling the vector with copies of one Key would make them all share a key pair.
    std::vector<Key> keys(kRacers);
    std::vector<std::string> bodies;
    for (int i = 0; i < kRacers; ++i) {
      // All challenges are fetched before the first verify, while no user exists yet, so each
      // racer is still a candidate for owner. The distinct names keep the 409 for a taken name out
      // of the race.
      auto nonce = nonceOf(challenge(srv, keys[i].publicKey(), "racer" + std::to_string(i)));
      bodies.push_back(verifyBody(keys[i], nonce));
    }
    auto results = postAtOnce(srv.port(), "/api/auth/verify", bodies);
    int owners = 0;
    for (int i = 0; i < kRacers; ++i) {
      ASSERT_EQ(results[i].status, 200) << results[i].body;
      // The bool counts as 0 or 1, so the sum is the number of racers told that they are the
      // owner. The database is checked as well, because answers and rows could disagree.
      owners += sessionOf(results[i], keys[i]).isOwner;
    }
    EXPECT_EQ(owners, 1);
    DBFile db(srv.dbPath());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM users WHERE is_owner = 1"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM users"), kRacers);
  }
}

int countStatus(const std::vector<HttpResponse>& rs, int status) {
  return static_cast<int>(std::count_if(rs.begin(), rs.end(),
                                        [&](const HttpResponse& r) { return r.status == status; }));
}

TEST_F(AuthTest, RacingAnswersToOneChallengeAdmitOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto nonce = nonceOf(challenge(srv, owner.publicKey));
    // Eight identical, correctly signed requests. Finding and removing the challenge has to be one
    // atomic step: with a separate read and delete, two requests could both see the row and both
    // be admitted.
    auto rs = postAtOnce(srv.port(), "/api/auth/verify",
                         std::vector<std::string>(kRacers, verifyBody(owner.key, nonce)));
    EXPECT_EQ(countStatus(rs, 200), 1);
    EXPECT_EQ(countStatus(rs, 401), kRacers - 1);
  }
}

TEST_F(AuthTest, RacingChallengesSpendTheLastInviteUseOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // race1000 to race1009: every round needs its own code, because the previous invite is spent
    // and its row id is taken.
    const std::string code = "race" + std::to_string(1000 + round);
    // 2 of 3 uses are spent, so exactly one of the eight racers can be admitted.
    addInvite(code, 3, 2);
    std::vector<std::string> bodies;
    for (int i = 0; i < kRacers; ++i)
      bodies.push_back(R"({"public_key":")" + Key().publicKey() + R"(","username":"racer)" +
                       std::to_string(i) + "\"}");
    auto rs = postAtOnce(srv.port(), "/api/auth/challenge?invite=" + code, bodies);
    EXPECT_EQ(countStatus(rs, 200), 1);
    for (const auto& r : rs) {
      if (r.status != 200) {
        EXPECT_EQ(r.body, errorBody("invite code fully used"));
      }
    }
    // The count stops at the limit; 4 or more would mean that checking and incrementing were not
    // done in one step.
    EXPECT_EQ(db.count("SELECT uses FROM invites WHERE code = ?", code), 3);
  }
}

// ---- bans, address bans, timeouts, last address ----------------------------

TEST_F(AuthTest, BannedUserIsRefusedAtLoginAndOnEveryRoute) {
  // The lambda runs while the arguments are evaluated, so the invite row exists before
  // registerUser sends its request.
  auto member = registerUser(srv, "member", [&] {
    addInvite("ban00001", 0, 0);
    return "ban00001";
  }());
  // A timeout as well: the ban is reported first.
  db.exec("INSERT INTO timeouts (id, user_id, issued_by, expires_at) VALUES ('t1', '" +
          member.userID + "', '" + owner.userID + "', '2999-01-01 00:00:00')");
  db.exec("INSERT INTO bans (id, user_id, banned_by) VALUES ('b1', '" + member.userID + "', '" +
          owner.userID + "')");

  // A banned user still gets a nonce, since nonceOf would throw otherwise; the refusal comes with
  // the answer. Note the two texts: login says "banned from this server", protected routes just
  // "banned".
  auto nonce = nonceOf(challenge(srv, member.publicKey));
  EXPECT_REFUSED(answer(srv, member.key, nonce), 403, "you are banned from this server");
  EXPECT_REFUSED(srv.request("POST", "/api/auth/logout", "", bearer(member)), 403,
                 "you are banned");
  // This path has no route, yet the banned caller gets 403 rather than 404, so the ban is checked
  // before the route is looked up. The 404 for the owner below means that the token was accepted.
  EXPECT_REFUSED(srv.get("/api/anything", bearer(member)), 403, "you are banned");
  // Others are unaffected.
  EXPECT_EQ(srv.get("/api/anything", bearer(owner)).status, 404);
}

TEST_F(AuthTest, AddressBansAndTheLastAddress) {
  db.exec("INSERT INTO banned_ips (ip, banned_by) VALUES ('203.0.113.7', '" + owner.userID + "')");

  // A registered key gets its nonce even from a banned address; the address check for it comes at
  // verify. An unknown key is stopped at the challenge, as the end of this test shows.
  auto nonce = nonceOf(challenge(srv, owner.publicKey, "", "", fromIP("203.0.113.7")));
  EXPECT_REFUSED(answer(srv, owner.key, nonce, fromIP("203.0.113.7")), 403,
                 "your IP address is banned from this server");
  EXPECT_EQ(db.text("SELECT last_ip FROM users WHERE id = ?", owner.userID), "127.0.0.1")
      << "a refused login leaves the last address alone";

  nonce = nonceOf(challenge(srv, owner.publicKey));
  // With a list of addresses in the header, the first one is taken as the client.
  ASSERT_EQ(answer(srv, owner.key, nonce, fromIP("198.51.100.4, 10.0.0.1")).status, 200);
  EXPECT_EQ(db.text("SELECT last_ip FROM users WHERE id = ?", owner.userID), "198.51.100.4");

  // A new key from the banned address cannot even ask for a challenge.
  EXPECT_REFUSED(challenge(srv, Key().publicKey(), "newbie", "", fromIP("203.0.113.7")), 403,
                 "your IP address is banned from this server");
}

TEST_F(AuthTest, TimedOutUserIsToldTheRemainingTime) {
  // Just under half a second past 59m58s, so the rounding stays put while the request travels.
  auto expires = zerv::Time::now().add(59min + 58s + 499ms);
  // The owner is timed out here, so ownership gives no exemption.
  db.exec("INSERT INTO timeouts (id, user_id, issued_by, expires_at) VALUES ('t1', '" +
          owner.userID + "', '" + owner.userID + "', '" + zerv::formatDBLong(expires) + "')");
  auto nonce = nonceOf(challenge(srv, owner.publicKey));
  auto r = answer(srv, owner.key, nonce, fromIP("192.0.2.55"));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(r.body == errorBody("you are timed out (59m58s remaining)") ||
              r.body == errorBody("you are timed out (59m57s remaining)"))
      << r.body;
  // The address is recorded before the timeout refuses.
  EXPECT_EQ(db.text("SELECT last_ip FROM users WHERE id = ?", owner.userID), "192.0.2.55");

  // A timeout that has run out no longer counts.
  db.exec("UPDATE timeouts SET expires_at = '2000-01-01 00:00:00'");
  // login throws when refused, so reaching the comparison already shows that the expired timeout
  // no longer blocks.
  EXPECT_EQ(login(srv, owner.key).userID, owner.userID);
}

// ---- refresh and logout ----------------------------------------------------

TEST_F(AuthTest, RefreshRefusalsInOrder) {
  // A separate login, so that ageing its token leaves the one from SetUp untouched. The row has to
  // be found by hash, because the token text is not in the table.
  auto expired = login(srv, owner.key);
  db.exec(
      "UPDATE refresh_tokens SET expires_at = '2000-01-01 00:00:00 +0000 UTC' "
      "WHERE token_hash = '" +
      sha256Hex(expired.refreshToken) + "'");
  // The order of the cases matters for the last two: the same token is sent twice, and the message
  // changes from "expired" to "invalid" because the first attempt removed its row.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"not JSON", "[", 400, "invalid request body"},
      {"unknown member", R"({"refresh_token":"a","x":1})", 400, "invalid request body"},
      {"no token", "{}", 401, "no refresh token"},
      {"unknown token", R"({"refresh_token":"abc"})", 401, "invalid refresh token"},
      {"expired", R"({"refresh_token":")" + expired.refreshToken + "\"}", 401,
       "refresh token expired"},
      // The expired row was deleted when it was presented.
      {"expired, again", R"({"refresh_token":")" + expired.refreshToken + "\"}", 401,
       "invalid refresh token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED(post(srv, "/api/auth/refresh", c.body), c.status, c.msg);
  }

  // A token whose user row vanished (this connection does not cascade).
  auto orphan = login(srv, owner.key);
  // The setting belongs to this connection alone. With cascading off, the refresh token's row
  // outlives its user, which is the state this check needs.
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec("DELETE FROM users WHERE id = '" + owner.userID + "'");
  EXPECT_REFUSED(refresh(srv, orphan.refreshToken), 500, "user not found");
}

TEST_F(AuthTest, RefreshRotatesAndStoresOnlyTheHash) {
  const std::string first = owner.refreshToken;
  EXPECT_EQ(first.size(), 64u);
  auto row =
      db.text("SELECT expires_at FROM refresh_tokens WHERE token_hash = ?", sha256Hex(first));
  ASSERT_TRUE(row) << "the row is found by the SHA-256 of the token text";
  // Refresh expiries are stored with a zone suffix, unlike the 19-character form of challenge
  // expiries; parseDBTime has to read both.
  EXPECT_NE(row->find(" +0000 UTC"), std::string::npos) << *row;
  auto exp = zerv::parseDBTime(*row);
  ASSERT_TRUE(exp);
  // 167 hours is one hour short of seven days, which leaves ample room for a slow run.
  EXPECT_GT(exp->sub(zerv::Time::now()), 167h);
  // ?1 appears twice but is one parameter, so the single bound argument serves both comparisons.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = ?1 OR id = ?1", first),
            0)
      << "the token itself is never stored";

  auto next = sessionOf(refresh(srv, first), owner.key);
  EXPECT_EQ(next.userID, owner.userID);
  EXPECT_TRUE(next.isOwner);
  EXPECT_NE(next.refreshToken, first);
  // A refresh token works once; using it replaces it.
  EXPECT_REFUSED(refresh(srv, first), 401, "invalid refresh token");
  EXPECT_EQ(srv.get("/api/anything", bearer(next)).status, 404) << "the new access token works";
  // Presenting the spent token just above did not cancel its successor, which still refreshes.
  EXPECT_EQ(refresh(srv, next.refreshToken).status, 200);
}

TEST_F(AuthTest, RacingRefreshesSpendATokenOnce) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = login(srv, owner.key);
    const std::string body = R"({"refresh_token":")" + s.refreshToken + "\"}";
    // All eight send the same token. One takes the row and gets a new session, and the others must
    // find it gone; two winners would turn one login into two.
    auto rs = postAtOnce(srv.port(), "/api/auth/refresh", std::vector<std::string>(kRacers, body));
    EXPECT_EQ(countStatus(rs, 200), 1);
    EXPECT_EQ(countStatus(rs, 401), kRacers - 1);
  }
}

TEST_F(AuthTest, LogoutEndsRefreshAndAccessTokens) {
  // A second session of the same user, to show that logout from one login ends the other as well.
  auto second = login(srv, owner.key);
  WsClient ws(srv.port(), withToken(owner.accessToken));
  // Waiting for this event makes sure the connection is registered before logout; otherwise there
  // might be nothing to disconnect yet.
  ASSERT_TRUE(ws.readEvent()) << "the online list: the hub has the connection";
  auto r = srv.request("POST", "/api/auth/logout", "", bearer(owner));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_TRUE(ws.closedByServer()) << "logout disconnects the caller's connections";

  // Every refresh token of the user is gone, from both logins.
  EXPECT_REFUSED(refresh(srv, owner.refreshToken), 401, "invalid refresh token");
  EXPECT_REFUSED(refresh(srv, second.refreshToken), 401, "invalid refresh token");
  // The owner is the sole user here, so an empty table means that all of the user's tokens were
  // deleted.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM refresh_tokens"), 0);
  // The access tokens end with them, from both logins, without waiting for "exp".
  EXPECT_REFUSED(srv.get("/api/anything", bearer(owner)), 401, "invalid or expired token");
  EXPECT_REFUSED(srv.get("/api/anything", bearer(second)), 401, "invalid or expired token");
  EXPECT_REFUSED(srv.request("POST", "/api/auth/logout", "", bearer(owner)), 401,
                 "invalid or expired token");
}

TEST_F(AuthTest, ProtectedRoutesCheckTheBearerToken) {
  auto tok = owner.accessToken;
  EXPECT_REFUSED(srv.request("POST", "/api/auth/logout", ""), 401, "missing authorization header");
  // The scheme is matched with its exact case: "bearer" in lower case is a format error, not an
  // invalid token.
  EXPECT_REFUSED(srv.request("POST", "/api/auth/logout", "", {{"Authorization", "bearer " + tok}}),
                 401, "invalid authorization format");
  std::string forged = tok;
  // Replaces one character near the end. Choosing 'B' when it is already 'A' guarantees that the
  // token really changes, whatever it contained.
  forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_REFUSED(srv.request("POST", "/api/auth/logout", "", bearer(forged)), 401,
                 "invalid or expired token");
}

}  // namespace
