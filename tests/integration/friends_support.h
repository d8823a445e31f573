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

// A WebSocket client that completes the upgrade and then never reads, with
// a small receive buffer so the server's send queue for it fills quickly.
class StalledWsClient {
 public:
  StalledWsClient(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
    std::string req =
        "GET /api/ws?token=" + token +
        " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);  // the 101 answer; nothing more is read
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find(" 101 ") == std::string::npos)
      throw std::runtime_error("upgrade failed");
  }
  ~StalledWsClient() { ::close(fd_); }
  StalledWsClient(const StalledWsClient&) = delete;
  StalledWsClient& operator=(const StalledWsClient&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zt::social
