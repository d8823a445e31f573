// A WebSocket client for integration tests: connect with a token, read
// events with a timeout, send messages.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tls_client.h"

namespace zt {

// A client that completes the upgrade and then never reads (nor answers
// pings), with a small receive buffer so the server's queue for it fills fast.
class StalledWsClient {
 public:
  StalledWsClient(int port, const std::string& token);
  ~StalledWsClient();
  StalledWsClient(const StalledWsClient&) = delete;
  StalledWsClient& operator=(const StalledWsClient&) = delete;

 private:
  int fd_ = -1;
};

class WsClient {
 public:
  struct Options {
    std::string token;     // sent as "Authorization: Bearer ..." unless inQuery
    bool inQuery = false;  // token as the "token" query parameter instead
    std::string sourceAddress = "127.0.0.1";
    std::map<std::string, std::string> headers;
    std::string path = "/api/ws";  // the upgrade target, without the token
    std::optional<TlsClient> tls;  // upgrade over HTTPS
  };
  // Connects and upgrades; throws with the HTTP status text when refused.
  WsClient(int port, const Options& opts);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next text message, or nullopt when none arrives in time or the connection ended.
  std::optional<std::string> readText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next event as parsed JSON.
  std::optional<boost::json::value> readEvent(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until an event of `type` arrives (others are skipped).
  std::optional<boost::json::value> waitFor(
      const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Nothing arrives within the window (or only events of other types when `type` is given).
  bool quiet(std::chrono::milliseconds window, const std::string& type = "");
  void send(const std::string& text);
  void sendBinary(const std::string& bytes);
  // Whether the server closed the connection (reads until close or timeout).
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  // Drops the TCP connection without a close frame.
  void abort();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Attempts an upgrade and returns the HTTP status and body of a refusal (101 on success).
std::pair<int, std::string> tryUpgrade(int port, const std::string& target,
                                       const std::map<std::string, std::string>& headers);

}  // namespace zt
