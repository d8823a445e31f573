// WebSocket helpers of the channel and message tests: a listener that is known
// to receive every broadcast, and a wait for one exact event.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

#include "auth_client.h"
#include "harness.h"
#include "ws_client.h"

namespace zt {

// Connects as the user and waits for the online list, which the server sends
// once the hub has registered the connection: from then on every broadcast
// reaches it. Events of earlier requests may still arrive afterwards.
inline std::unique_ptr<WsClient> listen(const TestServer& srv, const Session& s) {
  WsClient::Options o;
  o.token = s.accessToken;
  o.tls = srv.tls();
  auto ws = std::make_unique<WsClient>(srv.port(), o);
  for (int i = 0; i < 20; ++i) {
    auto ev = ws->waitFor("presence.update");
    if (!ev) break;
    if (ev->at("payload").as_object().contains("online")) return ws;
  }
  ADD_FAILURE() << "no online list after connecting";
  return ws;
}

// Reads events until one of `type` carries exactly `payload` (compact JSON)
// and returns it; otherwise the last payload of that type seen, or
// "<no event>". Events of earlier requests are skipped on the way.
inline std::string awaitPayload(WsClient& ws, const std::string& type, const std::string& payload) {
  std::string last = "<no event>";
  while (auto ev = ws.waitFor(type)) {
    last = boost::json::serialize(ev->at("payload"));
    if (last == payload) break;
  }
  return last;
}

}  // namespace zt
