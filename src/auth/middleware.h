// The guard of every protected route: a valid bearer access token from a user
// who is not banned. The caller is taken from the token alone.
#pragma once

#include <functional>
#include <string>

#include "auth/jwt.h"
#include "http/request.h"
#include "http/router.h"

namespace zerv::auth {

// True when the user is banned.
using BanChecker = std::function<bool(const std::string& userID)>;

// jwt may be null (no token service configured): every token is then refused.
// Both must outlive the middleware.
Middleware NewAuthMiddleware(const JWTService* jwt, BanChecker isBanned);

// The remembered answer of a BanChecker, or nullopt when only the database
// could tell.
using RememberedBanChecker = std::function<std::optional<bool>(const std::string& userID)>;

// The same guard for the network thread: it decides from the token and a
// remembered ban answer, and leaves the rest to the guard above.
QuickGuard NewQuickAuthGuard(const JWTService* jwt, RememberedBanChecker isBanned);

// The caller attached by the middleware, or null on routes it does not guard.
const ContextUser* GetUser(const Request& r);

}  // namespace zerv::auth
