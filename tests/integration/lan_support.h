// LAN party tests: fake `ip` and `wg` programs that record every call in one
// ordered list and fail on demand, a forwarding switch redirected into a
// temporary file, and small helpers for parties, joins and WireGuard keys.
//
//   zt::LanEnv env;                              // before the server starts
//   zt::TestServer srv(zt::kLanToml);
//   auto owner = zt::registerUser(srv, "owner");
//   auto party = zt::createParty(srv, owner, "friday");
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth_client.h"
#include "fake_programs.h"
#include "harness.h"
#include "sql_file.h"
#include "wg/manager.h"

namespace zt {

inline constexpr const char* kLanToml =
    "[registration]\nopen = true\n\n[lan]\nenabled = true\nendpoint = \"vpn.example.org:51820\"\n";

// Fake host programs for one test. Must exist before the server starts: the
// server inherits PATH and the test-only redirection of the forwarding switch,
// so nothing of the host's network is touched.
class LanEnv {
 public:
  LanEnv() {
    ::setenv("ZERV_TEST_IP_FORWARD_PATH", forwardSwitch().c_str(), 1);
    setIp();
    setWg();
  }
  ~LanEnv() {
    ::unsetenv("ZERV_TEST_IP_FORWARD_PATH");
    ::unsetenv("ZERV_TEST_LAN_KICK_MS");
  }
  LanEnv(const LanEnv&) = delete;
  LanEnv& operator=(const LanEnv&) = delete;

  // Replaces the fake: every call is recorded; a call whose arguments contain
  // `failOn` prints `message` and exits 1; `extra` runs before that.
  void setIp(const std::string& failOn = "", const std::string& message = "",
             const std::string& extra = "") {
    fakes.add("ip", body("ip", failOn, message, extra));
  }
  void setWg(const std::string& failOn = "", const std::string& message = "",
             const std::string& extra = "") {
    fakes.add("wg", body("wg", failOn, message, extra));
  }
  // A `wg` fake that keeps a copy of the key file, its mode and its path.
  void setWgKeeper(const std::string& failOn = "", const std::string& message = "") {
    const std::string d = tmp.path().string();
    setWg(failOn, message,
          "if [ \"$1\" = set ] && [ \"$3\" = listen-port ]; then stat -c %a \"$6\" > '" + d +
              "/keymode'; cat \"$6\" > '" + d + "/keycopy'; echo \"$6\" > '" + d + "/keypath'; fi");
  }
  std::string readFile(const std::string& name) const {
    std::ifstream in(tmp.path() / name);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Every call of either program, oldest first: "ip link add wg-zerv type wireguard".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(tmp.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clearCalls() const { std::ofstream(tmp.path() / "calls", std::ios::trunc); }
  std::filesystem::path forwardSwitch() const { return tmp.path() / "ip_forward"; }

  TempDir tmp;
  FakePrograms fakes;

 private:
  std::string body(const std::string& name, const std::string& failOn, const std::string& message,
                   const std::string& extra) const {
    std::string b = "echo \"" + name + " $*\" >> '" + (tmp.path() / "calls").string() + "'\n";
    if (!extra.empty()) b += extra + "\n";
    if (!failOn.empty())
      b += "case \"$*\" in *'" + failOn + "'*) echo '" + message + "'; exit 1;; esac\n";
    return b + "exit 0";
  }
};

inline boost::json::value parseBody(const HttpResponse& r) {
  try {
    return boost::json::parse(r.body);
  } catch (...) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return {};
  }
}

inline std::string str(const boost::json::value& v, const char* key) {
  const auto* o = v.if_object();
  if (!o || !o->contains(key) || !o->at(key).is_string()) return "<absent>";
  return std::string(o->at(key).as_string());
}

// A fresh WireGuard public key, as a client would send.
inline std::string wgKey() {
  auto kp = zerv::wg::GenerateKeypair();
  if (!kp) throw std::runtime_error(kp.message());
  return kp->PublicKey;
}

// Creates a party; returns its id (empty on failure, which is reported).
inline std::string createParty(const TestServer& srv, const Session& s, const std::string& name) {
  auto r = srv.request("POST", "/api/lan", "{\"name\":\"" + name + "\"}", bearer(s));
  EXPECT_EQ(r.status, 201) << r.body;
  return str(parseBody(r), "id");
}

inline HttpResponse join(const TestServer& srv, const Session& s, const std::string& party,
                         const std::string& key) {
  return srv.request("POST", "/api/lan/" + party + "/join", "{\"public_key\":\"" + key + "\"}",
                     bearer(s));
}

inline HttpResponse leave(const TestServer& srv, const Session& s, const std::string& party) {
  return srv.request("DELETE", "/api/lan/" + party + "/leave", "", bearer(s));
}

// The address a join answered with.
inline std::string joinedIP(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = parseBody(r);
  if (!v.is_object() || !v.as_object().contains("member")) return "<no member>";
  return str(v.at("member"), "assigned_ip");
}

// Gives the user a role holding only the administrator bit.
inline void makeAdmin(const TestServer& srv, const Session& s) {
  SqlFile db(srv.dbPath());
  db.exec(
      "INSERT OR IGNORE INTO roles (id, name, permissions, position) VALUES ('r-admin', "
      "'admin', 512, 5);"
      "INSERT INTO user_roles (user_id, role_id) VALUES ('" +
      s.userID + "', 'r-admin');");
}

}  // namespace zt
