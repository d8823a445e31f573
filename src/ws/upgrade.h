// The WebSocket handshake shared by the client socket and the game-server log
// socket. Only translation units that speak WebSocket include this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "http/takeover.h"

namespace zerv::ws {

// Answers the upgrade request, or refuses it with the library's own answer
// (400, or 426 for a foreign protocol version; failures are logged as
// "<what>: upgrade failed: <reason>"), and hands the status of that answer to
// `answered`. Returns the connection (plain or TLS); closed when the upgrade
// failed.
boost::asio::awaitable<tls::Transport> AcceptUpgrade(
    tls::Stream stream, boost::beast::http::request<boost::beast::http::string_body> req,
    StreamTakeover::Answered answered, std::string_view what);

}  // namespace zerv::ws
