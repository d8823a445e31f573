// Server information and source routes, open to anyone before login.
#include "handlers/deps.h"
#include "util/response.h"

namespace zerv {

namespace {
// ServerInfo and SourceInfo both report this constant, so the two answers cannot disagree.
constexpr std::string_view kVersion = "2.0.0";
}

// Answers with a fixed body and reads no state, so "ok" means only that requests are being served.
Response Deps::Health(Request&) {
  Response r;
  r.contentType = "application/json";
  r.body = "{\"status\":\"ok\"}\n";
  return r;
}

// Reads the live values on each request, so a change made through UpdateSettings shows in the next
// answer.
Response Deps::ServerInfo(Request&) {
  std::string out;
  JsonWriter w(out);
  // Members in ascending order of their names.
  w.beginObject()
      .member("description", ServerDesc.get())
      .member("game_servers_enabled", GameServersEnabled.load())
      .member("hint", "Use ZERV client")
      .member("icon_url", ServerIconURL.get())
      .member("name", ServerName.get())
      .member("stun_url", StunURL)
      .member("version", std::string_view(kVersion))
      .endObject();
  return util::RawJSON(200, std::move(out));
}

// Sends the client on to SourceURL with a 302; an empty URL gives 404 rather than a redirect
// without a target.
Response Deps::SourceDownload(Request&) {
  if (SourceURL.empty()) return util::Error(404, "source url not configured");
  Response r;
  r.status = 302;
  r.setHeader("Location", SourceURL);
  return r;
}

Response Deps::SourceInfo(Request&) {
  std::string out;
  JsonWriter w(out);
  w.beginObject()
      .member("license", "AGPL-3.0")
      .member("source_url", SourceURL)
      .member("version", std::string_view(kVersion))
      .endObject();
  return util::RawJSON(200, std::move(out));
}

}  // namespace zerv
