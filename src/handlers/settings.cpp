// Server-wide settings the owner changes at run time. Each change takes effect
// in Deps at once and is stored so that it outlives a restart.
#include <boost/describe.hpp>

#include "handlers/deps.h"
#include "util/response.h"
#include "ws/events.h"

namespace zerv {

namespace {

// Requests and answers speak in whole MiB, while MaxUploadSize in Deps holds bytes.
constexpr int64_t kMiB = 1048576;

// Optional fields tell a member that was not sent, which leaves its setting alone, from one sent
// as false or as an empty text.
struct updateSettingsRequest {
  std::optional<std::string> server_name;
  std::optional<std::string> server_description;
  std::optional<int64_t> max_upload_size_mb;
  std::optional<bool> open_registration;
  std::optional<bool> game_servers_enabled;
};
// Boost.Describe sees only the fields named here, so a new field has to be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(updateSettingsRequest, (),
                      (server_name, server_description, max_upload_size_mb, open_registration,
                       game_servers_enabled))

struct settingsResponse {
  std::string ServerName;
  std::string ServerDesc;
  std::string IconURL;
  int64_t MaxUploadSizeMB = 0;
  bool OpenRegistration = false;
  bool GameServersEnabled = false;
};
void writeJson(JsonWriter& w, const settingsResponse& s) {
  w.beginObject()
      .member("server_name", s.ServerName)
      .member("server_description", s.ServerDesc)
      .member("icon_url", s.IconURL)
      .member("max_upload_size_mb", s.MaxUploadSizeMB)
      .member("open_registration", s.OpenRegistration)
      .member("game_servers_enabled", s.GameServersEnabled)
      .endObject();
}

struct serverUpdatePayload {
  std::string Name;
  std::string Description;
  std::string IconURL;
};
void writeJson(JsonWriter& w, const serverUpdatePayload& p) {
  w.beginObject()
      .member("name", p.Name)
      .member("description", p.Description)
      .member("icon_url", p.IconURL)
      .endObject();
}

// Reads each setting separately, so the result is not one locked snapshot. The division turns
// bytes back into MiB: 26214400 / 1048576 = 25, with any remainder dropped.
settingsResponse currentSettings(const Deps& d) {
  return settingsResponse{d.ServerName.get(),    d.ServerDesc.get(),
                          d.ServerIconURL.get(), d.MaxUploadSize.load() / kMiB,
                          d.OpenReg.load(),      d.GameServersEnabled.load()};
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// A request without a user and one from a member who is not the owner get the same 403.
Response Deps::GetSettings(Request& r) {
  if (!r.user || !r.user->IsOwner) return util::Error(403, "owner only");
  return util::JSON(200, currentSettings(*this));
}

// Takes each member that was sent through check, store and Deps in turn, then sends one event and
// writes one audit entry for the whole request.
Response Deps::UpdateSettings(Request& r) {
  if (!r.user || !r.user->IsOwner) return util::Error(403, "owner only");
  const ContextUser& caller = *r.user;
  updateSettingsRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");

  // Members are applied one by one: a later refusal keeps the earlier changes.
  // A failure to store a setting leaves the in-memory change in place.
  if (req.server_name) {
    const std::string& v = *req.server_name;
    if (v.empty() || v.size() > 64) return util::Error(400, "server_name must be 1-64 characters");
    (void)Settings.Set("server_name", v);
    ServerName.set(v);
  }
  if (req.server_description) {
    const std::string& v = *req.server_description;
    // Only the length is limited: unlike the name, the description may be empty, which clears it.
    if (v.size() > 256)
      return util::Error(400, "server_description must be at most 256 characters");
    (void)Settings.Set("server_description", v);
    ServerDesc.set(v);
  }
  if (req.max_upload_size_mb) {
    const int64_t mb = *req.max_upload_size_mb;
    if (mb < 1 || mb > 100) return util::Error(400, "max_upload_size_mb must be 1-100");
    (void)Settings.Set("max_upload_size_mb", std::to_string(mb));
    // The range check above keeps the product small: 100 MiB gives 104857600 bytes.
    MaxUploadSize = mb * kMiB;
  }
  if (req.open_registration) {
    (void)Settings.Set("open_registration", boolText(*req.open_registration));
    OpenReg = *req.open_registration;
  }
  if (req.game_servers_enabled) {
    (void)Settings.Set("game_servers_enabled", boolText(*req.game_servers_enabled));
    GameServersEnabled = *req.game_servers_enabled;
  }

  // Read from Deps because the request may not have carried a name, and read once so that the
  // event and the audit entry agree.
  const std::string name = ServerName.get();
  // Sent whichever setting changed, but it holds only name, description and icon; the upload limit
  // and the two flags are not in it.
  publish(ws::NewEvent("server.update",
                       serverUpdatePayload{name, ServerDesc.get(), ServerIconURL.get()}));
  logAudit(caller.ID, "server.update", "server", "",
           AuditDetails{{"name", boost::json::value(name)}});
  return util::JSON(200, currentSettings(*this));
}

}  // namespace zerv
