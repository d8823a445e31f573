/*
 * Turns a bearer header into the request's user or a refusal. Both guards take the claims from one
 * shared helper and then ask about a ban; the quick one can also answer Unknown, when no
 * remembered ban answer exists. Only a request that passes gets r.user, which GetUser later reads.
 */
#include "auth/middleware.h"

#include <variant>

#include "util/response.h"

namespace zerv::auth {

namespace {

// The token half of the guard, which never blocks: the claims, or the refusal.
std::variant<Response, Claims> claimsOf(const JWTService* jwt, const Request& r) {
  const std::string_view h = r.header("Authorization");
  if (h.empty()) return util::Error(401, "missing authorization header");
  constexpr std::string_view kPrefix = "Bearer ";
  // The match is exact: "bearer " in lower case is refused.
  if (!h.starts_with(kPrefix)) return util::Error(401, "invalid authorization format");
  if (!jwt) return util::Error(401, "invalid or expired token");
  auto claims = jwt->Validate(h.substr(kPrefix.size()));
  // Expired, ended and forged tokens get the same answer, so the client does not learn the reason.
  if (!claims) return util::Error(401, "invalid or expired token");
  return std::move(*claims);
}

Response bannedAnswer() {
  return util::Error(403, "you are banned");
}

}  // namespace

Middleware NewAuthMiddleware(const JWTService* jwt, BanChecker isBanned) {
  return [jwt, isBanned = std::move(isBanned)](Request& r) -> std::optional<Response> {
    auto c = claimsOf(jwt, r);
    if (auto* refusal = std::get_if<Response>(&c)) return std::move(*refusal);
    auto& claims = std::get<Claims>(c);
    // An empty checker skips the ban check here, whereas the quick guard needs a callable one.
    if (isBanned && isBanned(claims.UserID)) return bannedAnswer();
    r.user = ContextUser{claims.UserID, claims.Username, claims.IsOwner};
    return std::nullopt;
  };
}

QuickGuard NewQuickAuthGuard(const JWTService* jwt, RememberedBanChecker isBanned) {
  return [jwt, isBanned = std::move(isBanned)](Request& r) -> QuickVerdict {
    auto c = claimsOf(jwt, r);
    if (auto* refusal = std::get_if<Response>(&c)) {
      return {QuickVerdict::Stop, std::move(*refusal)};
    }
    auto& claims = std::get<Claims>(c);
    const std::optional<bool> banned = isBanned(claims.UserID);
    // r.user is still unset here, so the full guard starts afresh.
    if (!banned) return {QuickVerdict::Unknown, {}};
    if (*banned) return {QuickVerdict::Stop, bannedAnswer()};
    r.user = ContextUser{claims.UserID, claims.Username, claims.IsOwner};
    return {QuickVerdict::Pass, {}};
  };
}

const ContextUser* GetUser(const Request& r) {
  return r.user ? &*r.user : nullptr;
}

}  // namespace zerv::auth
