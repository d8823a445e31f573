// Shared input rules.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"

namespace zerv::util {

// Empty when acceptable, else the message for the client.
std::string ValidateUsername(std::string_view name);

// The client's address: the TCP peer, or the forwarded address when the peer
// is a loopback or private address (a proxy on the same host or network).
std::string GetClientIP(const Request& r);

// Host part of "host:port" / "[v6]:port"; the whole text when it does not split.
std::string_view splitHost(std::string_view remoteAddr);

std::string_view trimSpace(std::string_view s);

}  // namespace zerv::util
