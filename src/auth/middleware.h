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

// The caller attached by the middleware, or null on routes it does not guard.
const ContextUser* GetUser(const Request& r);

}  // namespace zerv::auth
