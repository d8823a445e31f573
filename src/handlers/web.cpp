// The web client's routes: its files under /app/, and the ways in that a
// browser takes (the root, invite links). They touch no database.
#include "handlers/deps.h"
#include "util/response.h"

namespace zerv {

namespace {

constexpr std::string_view kAppPrefix = "/app/";

Response redirect(unsigned status, std::string location) {
  Response r;
  r.status = status;
  r.setHeader("Location", std::move(location));
  web::addClientHeaders(r);
  return r;
}

// Codes are 8 lowercase hexadecimal digits; anything else is no link.
bool isInviteCode(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An invite link: GET or HEAD of /{code} or /g/{code}. Other methods and
// other names answer as any unknown path did before these links existed.
Response inviteRedirect(Request& r, std::string_view param) {
  std::string_view code = r.pathValue("code");
  if ((r.method != "GET" && r.method != "HEAD") || !isInviteCode(code))
    return util::Text(404, "404 page not found");
  std::string loc = "/app/?";
  loc += param;
  loc += '=';
  loc += code;
  return redirect(302, std::move(loc));
}

}  // namespace

Response Deps::WebApp(Request& r) {
  return Web->serve(r, r.path.substr(kAppPrefix.size()));
}

Response Deps::WebAppSlash(Request& r) {
  std::string loc(kAppPrefix);
  if (!r.query.empty()) {
    loc += '?';
    loc += r.query;
  }
  return redirect(301, std::move(loc));
}

Response Deps::WebRoot(Request& r) {
  // Browsers navigating here land in the client; API clients keep the
  // server information. The answer depends on Accept, which caches must know.
  Response res =
      web::prefersHTML(r.header("Accept")) ? redirect(302, std::string(kAppPrefix)) : ServerInfo(r);
  res.setHeader("Vary", "Accept");
  return res;
}

Response Deps::WebInvite(Request& r) {
  return inviteRedirect(r, "invite");
}

Response Deps::WebGroupInvite(Request& r) {
  return inviteRedirect(r, "group_invite");
}

}  // namespace zerv
