// The WebSocket entry point: the token is checked before the upgrade because
// browsers cannot add headers to a WebSocket request.
#include "handlers/deps.h"
#include "util/response.h"
#include "ws/hub.h"

namespace zerv {

namespace {

// "Authorization: Bearer <token>" (possibly empty), else the "token" query parameter.
std::string extractBearerToken(const Request& r) {
  auto h = r.header("Authorization");
  if (h.substr(0, 7) == "Bearer ") return std::string(h.substr(7));
  return r.queryValue("token");
}

}  // namespace

Response Deps::UpgradeHandler(Request& r) {
  std::string token = extractBearerToken(r);
  if (token.empty()) return util::Text(401, "missing token");
  auto claims = JWTService->Validate(token);
  if (!claims) return util::Text(401, "invalid token");
  if (Bans.IsBanned(claims->UserID)) return util::Text(403, "banned");
  // Each connection costs memory for as long as it stays open: one user may
  // hold only so many, handshakes in flight included.
  auto slot = Hub->ReserveConnection(claims->UserID, WSOptions.maxPerUser);
  if (!slot) return util::Text(429, "too many connections");
  Response res;
  res.status = 101;
  res.takeover = ws::makeClientTakeover(Hub, claims->UserID, WSOptions, std::move(slot));
  return res;
}

}  // namespace zerv
