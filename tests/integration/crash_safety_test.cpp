// Crash safety: several clients write at a steady rate (messages, reactions,
// uploads with attachments, avatars, settings, display names) while the server
// is killed with SIGKILL at a random moment. After a restart on the same files
// every write that was answered 2xx must be there, the database must pass its
// integrity check, and no partly written file may sit in the uploads directory
// under a stored name. The server's promise is "2xx means durable", whatever
// the write path does inside.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "auth_client.h"
#include "files_support.h"
#include "harness.h"
#include "sql_file.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// One value that a client keeps overwriting: the last one acknowledged and
// every one tried after it (any of which may or may not have landed).
struct Register {
  std::string acked;
  std::set<std::string> tried;
  void attempt(const std::string& v) { tried.insert(v); }
  void ack(const std::string& v) {
    acked = v;
    tried.clear();
  }
  bool allows(const std::string& v) const { return v == acked || tried.count(v) > 0; }
  std::string describe() const {
    std::string s = "acked \"" + acked + "\", tried";
    for (const auto& t : tried) s += " \"" + t + "\"";
    return s;
  }
};

struct AckedMessage {
  std::string id, content, attachment;  // attachment: stored file name or empty
};
struct AckedReaction {
  std::string messageID, userID, emoji;
};

// Everything the clients were told was done, and everything they sent.
struct Ledger {
  std::mutex mu;
  std::vector<AckedMessage> messages;
  std::vector<AckedReaction> reactions;
  std::map<std::string, std::string> uploads;  // stored name -> content
  std::set<std::string> sentContents;          // every file body sent (acked or not)
  Register serverName;
  std::map<std::string, Register> displayNames;  // user id -> name
  std::map<std::string, Register> avatars;       // user id -> content ("" for none)
};

struct Client {
  Session s;
  bool owner = false;
};

json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (...) {
    return {};
  }
}

std::string str(const json::value& v, const char* key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return {};
  return std::string(v.at(key).as_string());
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<TestServer>("[registration]\nopen = true\n");
    clients_.push_back({registerUser(*srv_, "owner"), true});
    clients_.push_back({registerUser(*srv_, "alice"), false});
    clients_.push_back({registerUser(*srv_, "bob"), false});
    auto list = srv_->get("/api/channels", bearer(clients_[0].s));
    ASSERT_EQ(list.status, 200) << list.body;
    channel_ = str(json::parse(list.body).as_array().at(0), "id");
    ASSERT_FALSE(channel_.empty());
    for (const auto& c : clients_) {
      auto u = json::parse(call(clients_[0], "GET", "/api/users/" + c.s.userID).body);
      ledger_.displayNames[c.s.userID].ack(str(u, "display_name"));
      ledger_.avatars[c.s.userID];
    }
    auto info = json::parse(srv_->get("/api/server").body);
    ledger_.serverName.ack(str(info, "name"));
  }

  HttpResponse call(const Client& c, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    Headers h = bearer(c.s);
    if (!body.empty()) h["Content-Type"] = "application/json";
    return srv_->request(method, target, body, h);
  }

  // A resumable upload in two chunks; the answer of the last step.
  HttpResponse resumable(const Client& c, const std::string& content, const std::string& name) {
    auto init = call(c, "POST", "/api/upload/init",
                     json::serialize(json::object{{"filename", name},
                                                  {"size", static_cast<int64_t>(content.size())}}));
    if (init.status != 200) return init;
    const std::string id = str(parse(init), "upload_id");
    const size_t half = content.size() / 2;
    HttpResponse r;
    for (size_t off : {size_t{0}, half}) {
      Headers h = bearer(c.s);
      h["Upload-Offset"] = std::to_string(off);
      r = srv_->request("PATCH", "/api/upload/" + id,
                        content.substr(off, off == 0 ? half : std::string::npos), h);
      if (r.status != 200) break;
    }
    return r;
  }

  // Writes until `stop`; returns at the first request that did not get an
  // answer (the server is gone), so at most one write is in doubt per client.
  void writer(size_t idx, int round, const std::atomic<bool>& stop) {
    const Client& c = clients_[idx];
    std::mt19937 rnd(static_cast<unsigned>(round * 31 + static_cast<int>(idx)));
    std::vector<std::string> mine;  // acknowledged messages of this client, this round
    int uploads = 0;
    for (int n = 0; !stop.load(); ++n) {
      const std::string tag =
          "r" + std::to_string(round) + "c" + std::to_string(idx) + "n" + std::to_string(n);
      try {
        unsigned kind = rnd() % 10;
        // Without a message to react to, or with the round's uploads used up
        // (the server allows 30 a minute), a plain message instead.
        if ((kind >= 3 && kind < 5 && mine.empty()) || (kind >= 5 && kind < 8 && uploads >= 20))
          kind = 0;
        if (kind < 3) {
          const std::string content = "message " + tag;
          auto r = call(c, "POST", "/api/channels/" + channel_ + "/messages",
                        json::serialize(json::object{{"content", content}}));
          if (r.status == 201) {
            std::lock_guard lk(ledger_.mu);
            ledger_.messages.push_back({str(parse(r), "id"), content, ""});
            mine.push_back(ledger_.messages.back().id);
          }
        } else if (kind < 5) {
          const std::string msg = mine[rnd() % mine.size()];
          const std::string emoji = "e" + tag;
          auto r = call(c, "PUT", "/api/messages/" + msg + "/reactions",
                        json::serialize(json::object{{"emoji", emoji}}));
          if (r.status == 200) {
            std::lock_guard lk(ledger_.mu);
            ledger_.reactions.push_back({msg, c.s.userID, emoji});
          }
        } else if (kind < 8) {
          // An upload, then a message that carries it.
          ++uploads;
          const std::string content = png(2000 + rnd() % 150000) + tag;
          {
            std::lock_guard lk(ledger_.mu);
            ledger_.sentContents.insert(content);
          }
          // Every other upload is resumable, sent in two chunks.
          HttpResponse up =
              uploads % 2 ? resumable(c, content, "pic-" + tag + ".png")
                          : srv_->request("POST", "/api/upload",
                                          multipartBody({{"file", content, "pic-" + tag + ".png"}}),
                                          formHeaders(c.s));
          if (up.status != 201) continue;
          const auto ans = parse(up);
          const std::string stored = str(ans, "filename");
          {
            std::lock_guard lk(ledger_.mu);
            ledger_.uploads[stored] = content;
          }
          json::object att{{"filename", stored},
                           {"url", str(ans, "url")},
                           {"mime_type", str(ans, "mime_type")},
                           {"size", static_cast<int64_t>(content.size())}};
          auto r = call(c, "POST", "/api/channels/" + channel_ + "/messages",
                        json::serialize(json::object{{"content", "with file " + tag},
                                                     {"attachments", json::array{att}}}));
          if (r.status == 201) {
            std::lock_guard lk(ledger_.mu);
            ledger_.messages.push_back({str(parse(r), "id"), "with file " + tag, stored});
          }
        } else if (kind == 8) {
          // The avatar changes its extension now and then, so both the
          // replacement of one file and the move to a new name are crossed.
          const bool asGif = rnd() % 2;
          const std::string content = (asGif ? gif(3000 + rnd() % 20000) : png(3000)) + tag;
          {
            std::lock_guard lk(ledger_.mu);
            ledger_.sentContents.insert(content);
            ledger_.avatars[c.s.userID].attempt(content);
          }
          auto r = srv_->request("POST", "/api/users/me/avatar",
                                 multipartBody({{"file", content, asGif ? "a.gif" : "a.png"}}),
                                 formHeaders(c.s));
          if (r.status == 200) {
            std::lock_guard lk(ledger_.mu);
            ledger_.avatars[c.s.userID].ack(content);
          }
        } else if (c.owner) {
          const std::string name = "Server " + tag;
          {
            std::lock_guard lk(ledger_.mu);
            ledger_.serverName.attempt(name);
          }
          auto r = call(c, "PATCH", "/api/server/settings",
                        json::serialize(json::object{{"server_name", name}}));
          if (r.status == 200) {
            std::lock_guard lk(ledger_.mu);
            ledger_.serverName.ack(name);
          }
        } else {
          const std::string name = "Name " + tag;
          {
            std::lock_guard lk(ledger_.mu);
            ledger_.displayNames[c.s.userID].attempt(name);
          }
          auto r = call(c, "PATCH", "/api/users/me",
                        json::serialize(json::object{{"display_name", name}}));
          if (r.status == 200) {
            std::lock_guard lk(ledger_.mu);
            ledger_.displayNames[c.s.userID].ack(name);
          }
        }
      } catch (const std::exception&) {
        return;  // no answer: the server was killed under this write
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  // Checks the restarted server and its files against the ledger.
  void verify(const std::string& where) {
    SCOPED_TRACE(where);
    SqlFile db(srv_->dbPath());
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.one("PRAGMA foreign_key_check"), "<none>");

    std::map<std::string, std::string> messages;
    for (const auto& row : db.rows("SELECT id, content FROM messages")) {
      auto bar = row.find('|');
      messages[row.substr(0, bar)] = row.substr(bar + 1);
    }
    std::set<std::string> reactions;
    for (const auto& row : db.rows("SELECT message_id, user_id, emoji FROM reactions"))
      reactions.insert(row);
    std::set<std::string> attachmentRows;
    const fs::path dir = srv_->dir().path() / "data" / "uploads";
    for (const auto& row : db.rows("SELECT message_id, filepath, size FROM attachments")) {
      auto a = row.find('|'), b = row.rfind('|');
      const std::string msg = row.substr(0, a), file = row.substr(a + 1, b - a - 1);
      attachmentRows.insert(msg + "|" + file);
      std::error_code ec;
      EXPECT_EQ(std::to_string(fs::file_size(dir / file, ec)), row.substr(b + 1))
          << "attachment file " << file << (ec ? " missing" : " of the wrong size");
    }

    std::lock_guard lk(ledger_.mu);
    for (const auto& m : ledger_.messages) {
      auto it = messages.find(m.id);
      if (it == messages.end()) {
        ADD_FAILURE() << "acknowledged message lost: " << m.id << " " << m.content;
        continue;
      }
      EXPECT_EQ(it->second, m.content);
      if (!m.attachment.empty()) {
        EXPECT_TRUE(attachmentRows.count(m.id + "|" + m.attachment))
            << "acknowledged attachment lost: " << m.attachment;
      }
    }
    for (const auto& r : ledger_.reactions)
      EXPECT_TRUE(reactions.count(r.messageID + "|" + r.userID + "|" + r.emoji))
          << "acknowledged reaction lost: " << r.emoji;
    for (const auto& [name, content] : ledger_.uploads) {
      const std::string onDisk = readFile(dir / name);
      EXPECT_TRUE(onDisk == content) << "acknowledged upload " << name << " has " << onDisk.size()
                                     << " bytes, sent " << content.size();
    }
    // Every finished file holds exactly something a client sent: nothing cut short.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      EXPECT_TRUE(ledger_.sentContents.count(readFile(e.path())))
          << "partly written file in the uploads directory: " << e.path().filename();
    }

    const Client& owner = clients_[0];
    auto info = parse(srv_->get("/api/server"));
    EXPECT_TRUE(ledger_.serverName.allows(str(info, "name")))
        << "server name \"" << str(info, "name") << "\"; " << ledger_.serverName.describe();
    for (const auto& c : clients_) {
      auto u = parse(call(owner, "GET", "/api/users/" + c.s.userID));
      const std::string display = str(u, "display_name");
      const auto& dn = ledger_.displayNames[c.s.userID];
      if (!c.owner) {
        EXPECT_TRUE(dn.allows(display)) << "display name \"" << display << "\"; " << dn.describe();
      }
      const auto& av = ledger_.avatars[c.s.userID];
      const std::string url = str(u, "avatar_url");
      std::string content;
      if (!url.empty()) {
        auto got = srv_->get(url);
        EXPECT_EQ(got.status, 200) << "avatar " << url << " of " << c.s.username << " is missing";
        content = got.body;
      }
      EXPECT_TRUE(av.allows(content)) << "avatar of " << c.s.username << " holds " << content.size()
                                      << " bytes, acked " << av.acked.size();
    }
  }

  std::unique_ptr<TestServer> srv_;
  std::vector<Client> clients_;
  std::string channel_;
  Ledger ledger_;
};

TEST_F(CrashSafetyTest, AcknowledgedWritesSurviveKillNine) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int round = 0; round < 10; ++round) {
    const auto killAfter = std::chrono::milliseconds(100 + rnd() % 700);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients_.size(); ++i)
      threads.emplace_back([this, i, round, &stop] { writer(i, round, stop); });
    std::this_thread::sleep_for(killAfter);
    ASSERT_EQ(srv_->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (auto& t : threads) t.join();

    srv_->start();
    verify("round " + std::to_string(round) + ", killed after " +
           std::to_string(killAfter.count()) + " ms");
    if (HasFailure()) return;
  }
  {
    std::lock_guard lk(ledger_.mu);
    // The rounds must have written something, or nothing was tested.
    EXPECT_GT(ledger_.messages.size(), 30u);
    EXPECT_GT(ledger_.reactions.size(), 5u);
    EXPECT_GT(ledger_.uploads.size(), 5u);
  }
  ASSERT_EQ(srv_->stop(SIGTERM), 0);
  SqlFile db(srv_->dbPath());
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace zt
