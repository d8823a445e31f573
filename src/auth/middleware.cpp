/*
 * Builds the guard that turns a bearer token into r.user, or answers 401 or 403 itself; handlers
 * read the result through GetUser.
 */
#include "auth/middleware.h"

#include "util/response.h"

namespace zerv::auth {

Middleware NewAuthMiddleware(const JWTService* jwt, BanChecker isBanned) {
  return [jwt, isBanned = std::move(isBanned)](Request& r) -> std::optional<Response> {
    const std::string_view h = r.header("Authorization");
    if (h.empty()) return util::Error(401, "missing authorization header");
    constexpr std::string_view kPrefix = "Bearer ";
    if (!h.starts_with(kPrefix)) return util::Error(401, "invalid authorization format");
    if (!jwt) return util::Error(401, "invalid or expired token");
    auto claims = jwt->Validate(h.substr(kPrefix.size()));
    if (!claims) return util::Error(401, "invalid or expired token");
    // Asked anew on each request, so a ban takes effect while the token is still valid. An empty
    // checker skips the test.
    if (isBanned && isBanned(claims->UserID)) return util::Error(403, "you are banned");
    r.user = ContextUser{claims->UserID, claims->Username, claims->IsOwner};
    return std::nullopt;
  };
}

const ContextUser* GetUser(const Request& r) {
  return r.user ? &*r.user : nullptr;
}

}  // namespace zerv::auth
