// Helpers of the member, moderation, invite and webhook tests: JSON access,
// logins from a chosen client address, and role set-up.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "auth_client.h"
#include "harness.h"
#include "sql_file.h"

namespace zt {

inline boost::json::value jsonOf(const HttpResponse& r) {
  return boost::json::parse(r.body);
}
inline boost::json::array arrayOf(const HttpResponse& r) {
  return boost::json::parse(r.body).as_array();
}
inline std::string textOf(const boost::json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}
inline std::string errorText(const HttpResponse& r) {
  auto v = boost::json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? textOf(v, "error") : "<no error>";
}
inline std::string jsonQuoted(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// Headers that make a loopback request come from `ip` (forwarded addresses
// are trusted from loopback peers).
inline Headers fromAddress(const std::string& ip) {
  return {{"X-Forwarded-For", ip}};
}

// Logs in (or registers, when `username` is given) with the key from the
// client address `ip`, so that the user's last address becomes `ip`.
inline Session loginFrom(const TestServer& srv, const Key& key, const std::string& ip,
                         const std::string& username = "") {
  auto c = challenge(srv, key.publicKey(), username, "", fromAddress(ip));
  return sessionOf(answer(srv, key, nonceOf(c), fromAddress(ip)), key);
}

// Gives the user a role at `position` with `perms`, by hand. The server only
// sees rows written by another process after its own next write, so one
// harmless write through the API follows.
inline void grantRole(const TestServer& srv, const Session& user, const std::string& roleID,
                      int64_t perms, int position) {
  SqlFile db(srv.dbPath());
  db.exec("INSERT OR IGNORE INTO roles (id, name, permissions, position) VALUES ('" + roleID +
          "', '" + roleID + "', " + std::to_string(perms) + ", " + std::to_string(position) +
          "); INSERT OR IGNORE INTO user_roles (user_id, role_id) VALUES ('" + user.userID +
          "', '" + roleID + "');");
  auto r = srv.request("PATCH", "/api/users/me",
                       R"({"display_name":)" + jsonQuoted(user.username) + "}", bearer(user));
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace zt
