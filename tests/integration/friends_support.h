// Helpers of the friends, direct-message and group tests: JSON reading, a
// marker that tells when a user has received everything sent to it so far,
// and a WebSocket client that never reads.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth_client.h"
#include "chat_support.h"
#include "harness.h"
#include "ws_client.h"

// A namespace of their own, so that helpers of other test files with the
// same names cannot clash inside the one test binary.
namespace zt::social {

inline boost::json::value parsed(const HttpResponse& r) {
  return boost::json::parse(r.body);
}
inline std::string strOf(const boost::json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}
inline std::string errorText(const HttpResponse& r) {
  auto v = boost::json::parse(r.body);
  return v.is_object() && v.as_object().contains("error") ? strOf(v, "error") : "<no error>";
}
// An answer or an event payload in compact form, for exact comparisons.
inline std::string compact(const HttpResponse& r) {
  return boost::json::serialize(parsed(r));
}
inline std::string typeOf(const boost::json::value& ev) {
  return std::string(ev.at("type").as_string());
}
inline std::string jsonQuote(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// Everything the user's connection receives until a marker that the user
// sends itself now: unblocking a made-up id answers the caller alone with
// "block.remove". A connection's events keep their order, so whatever the
// earlier requests sent this user arrives before the marker. Presence events
// are left out.
inline std::vector<boost::json::value> drainUntilMarker(const TestServer& srv, const Session& s,
                                                        WsClient& ws) {
  static std::atomic<int> counter{0};
  const std::string marker = "marker-" + std::to_string(++counter);
  auto res = srv.request("DELETE", "/api/blocks/" + marker, "", bearer(s));
  EXPECT_EQ(res.status, 200) << res.body;
  std::vector<boost::json::value> seen;
  while (auto ev = ws.readEvent()) {
    if (typeOf(*ev) == "block.remove" && ev->at("payload").at("user_id").as_string() == marker)
      return seen;
    if (typeOf(*ev) != "presence.update") seen.push_back(*ev);
  }
  ADD_FAILURE() << "marker " << marker << " never arrived";
  return seen;
}

// Events as one compact JSON array.
inline std::string compactAll(const std::vector<boost::json::value>& evs) {
  return boost::json::serialize(boost::json::array(evs.begin(), evs.end()));
}

// The types received before the marker, in order.
inline std::vector<std::string> typesUntilMarker(const TestServer& srv, const Session& s,
                                                 WsClient& ws) {
  std::vector<std::string> out;
  for (const auto& ev : drainUntilMarker(srv, s, ws)) out.push_back(typeOf(ev));
  return out;
}

}  // namespace zt::social
