// The strict JSON decoder with the request records of the handlers. The
// records are file-local to their handlers, so their shapes are repeated
// here: every member type a handler declares (strings, integers, booleans,
// optionals, lists, a nested record). The first byte picks the record.
//
// Invariants: an accepted body names only declared members; what was
// decoded, written back out, decodes to the same record (a fixed point of
// decoder and writer); a refusal is a "json: " error (or "EOF").
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/json.h"

using namespace zerv;

namespace rec {

// Each input becomes one decode into a record type and, if that succeeds, a round trip: run
// decodes the body, checks its keys, writes the record out with encode, decodes that text into a
// second record and compares the two texts. The member lists given to BOOST_DESCRIBE_STRUCT drive
// both the writer and the key check, so they must name each member of their struct. No state is
// kept between inputs.
struct challengeRequest {
  std::string public_key;
  std::string username;
};
// The empty first list is for base classes. A member missing from the second list would be skipped
// by writeJson and rejected as a key by isMember.
BOOST_DESCRIBE_STRUCT(challengeRequest, (), (public_key, username))

struct createChannelRequest {
  std::string name;
  std::string topic;
  std::string type;
  std::optional<std::string> category_id;
};
BOOST_DESCRIBE_STRUCT(createChannelRequest, (), (name, topic, type, category_id))

struct updateChannelRequest {
  // Every member is optional, so a key left out stays distinct from an empty string or a zero.
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<int64_t> position;
  std::optional<std::string> category_id;
};
BOOST_DESCRIBE_STRUCT(updateChannelRequest, (), (name, topic, position, category_id))

struct reorderChannelsRequest {
  std::vector<std::string> channel_ids;
};
BOOST_DESCRIBE_STRUCT(reorderChannelsRequest, (), (channel_ids))

struct updateFileRequest {
  std::string name;
  std::optional<std::string> folder_id;
  bool move = false;
};
BOOST_DESCRIBE_STRUCT(updateFileRequest, (), (name, folder_id, move))

struct createInviteRequest {
  int64_t max_uses = 0;
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(createInviteRequest, (), (max_uses, expires_in))

struct createBanRequest {
  std::string user_id;
  std::string reason;
  bool ban_ip = false;
};
BOOST_DESCRIBE_STRUCT(createBanRequest, (), (user_id, reason, ban_ip))

struct attachmentRequest {
  // Decoded in two ways: on its own through case 15, and as a list element inside
  // createMessageRequest.
  std::string filename;
  std::string url;
  std::string mime_type;
  int64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(attachmentRequest, (), (filename, url, mime_type, size))

struct createMessageRequest {
  std::string content;
  // A list of described records, which makes the writer recurse from one record into another.
  std::vector<attachmentRequest> attachments;
  std::optional<std::string> reply_to_id;
};
BOOST_DESCRIBE_STRUCT(createMessageRequest, (), (content, attachments, reply_to_id))

struct updateRoleRequest {
  std::optional<std::string> name;
  std::optional<int64_t> permissions;
  std::optional<int64_t> position;
};
BOOST_DESCRIBE_STRUCT(updateRoleRequest, (), (name, permissions, position))

struct updateSettingsRequest {
  std::optional<std::string> server_name;
  std::optional<std::string> server_description;
  std::optional<int64_t> max_upload_size_mb;
  // An optional boolean has three states: absent, false and true.
  std::optional<bool> open_registration;
  std::optional<bool> game_servers_enabled;
};
BOOST_DESCRIBE_STRUCT(updateSettingsRequest, (),
                      (server_name, server_description, max_upload_size_mb, open_registration,
                       game_servers_enabled))

struct setPermissionRequest {
  std::optional<std::string> grantee_id;
  bool can_read = false;
  bool can_write = false;
  bool can_delete = false;
  bool is_blocked = false;
};
BOOST_DESCRIBE_STRUCT(setPermissionRequest, (),
                      (grantee_id, can_read, can_write, can_delete, is_blocked))

struct syncFileEntry {
  std::string relative_path;
  std::string file_name;
  int64_t file_size = 0;
  bool is_dir = false;
  std::string file_hash;
  std::string modified_at;
};
BOOST_DESCRIBE_STRUCT(syncFileEntry, (),
                      (relative_path, file_name, file_size, is_dir, file_hash, modified_at))

// The share sync body, {"files": [...]}.
struct syncRequest {
  std::vector<syncFileEntry> files;
};
BOOST_DESCRIBE_STRUCT(syncRequest, (), (files))

struct timeoutRequest {
  int64_t duration = 0;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(timeoutRequest, (), (duration, reason))

struct updateStorageRequest {
  std::optional<int64_t> max_mb;
  std::optional<int64_t> channel_history_limit;
};
BOOST_DESCRIBE_STRUCT(updateStorageRequest, (), (max_mb, channel_history_limit))

struct webhookSendRequest {
  std::string content;
  std::optional<std::string> username;
};
BOOST_DESCRIBE_STRUCT(webhookSendRequest, (), (content, username))

// Writes any described record as a JSON object, member by member.
template <class T, class = std::enable_if_t<boost::describe::has_describe_members<T>::value>>
void writeJson(JsonWriter& w, const T& v) {
  w.beginObject();
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) {
        w.key(D.name);
        using zerv::writeJson;
        writeJson(w, v.*D.pointer);
      });
  w.endObject();
}

}  // namespace rec

namespace {

template <class T>
bool isMember(std::string_view key) {
  bool found = false;
  // mp_for_each can't stop early, so the result is accumulated over all members. The comparison is
  // exact, including case.
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto D) { found = found || key == D.name; });
  return found;
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  JsonWriter w(out);
  rec::writeJson(w, v);
  return out;
}

template <class T>
void run(std::string_view body) {
  // Value-initialised, so members the body leaves out have known values. For createInviteRequest,
  // {"max_uses":5} leaves expires_in at 0, and the writer then emits both.
  T dst{};
  Status st = DecodeJSON(body, dst);
  if (!st) {
    const std::string& msg = st.error().message;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    FUZZ_CHECK(msg == "EOF" || msg.rfind("json: ", 0) == 0);
    return;
  }
  // The body is parsed a second time into a generic value, because the decoded record no longer
  // shows which keys the client sent.
  auto parsed = parseFirstValue(body);
  FUZZ_CHECK(parsed.ok() && parsed->is_object());
  // Looks at top-level keys only; the keys of nested records, such as those in attachments, are
  // not visited.
  for (const auto& kv : parsed->get_object()) FUZZ_CHECK(isMember<T>(kv.key()));

  // The body can't be compared directly, as its spacing, key order and omitted members may differ
  // from the writer's. The first encoding is the normal form that the second must equal.
  const std::string once = encode(dst);
  // A fresh record, so that a member the second decode failed to set can't be hidden by a value
  // left in dst.
  T again{};
  FUZZ_CHECK(DecodeJSON(once, again).ok());
  FUZZ_CHECK(encode(again) == once);
  // The writer's output is plain, valid JSON.
  boost::system::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing, and text left after the
  // value counts as an error.
  boost::json::parse(once, ec);
  FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to pick a record with, and data[0] would read past the
  // input.
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder runs from 0 to 16: byte 24 gives 7, and byte 33 gives 16, which falls to
  // default. Changing the divisor or renumbering the cases makes existing corpus files exercise
  // other records.
  switch (data[0] % 17) {
    case 0:
      run<rec::challengeRequest>(body);
      break;
    case 1:
      run<rec::createChannelRequest>(body);
      break;
    case 2:
      run<rec::updateChannelRequest>(body);
      break;
    case 3:
      run<rec::reorderChannelsRequest>(body);
      break;
    case 4:
      run<rec::updateFileRequest>(body);
      break;
    case 5:
      run<rec::createInviteRequest>(body);
      break;
    case 6:
      run<rec::createBanRequest>(body);
      break;
    case 7:
      run<rec::createMessageRequest>(body);
      break;
    case 8:
      run<rec::updateRoleRequest>(body);
      break;
    case 9:
      run<rec::updateSettingsRequest>(body);
      break;
    case 10:
      run<rec::setPermissionRequest>(body);
      break;
    case 11:
      run<rec::syncRequest>(body);
      break;
    case 12:
      run<rec::timeoutRequest>(body);
      break;
    case 13:
      run<rec::updateStorageRequest>(body);
      break;
    case 14:
      run<rec::webhookSendRequest>(body);
      break;
    case 15:
      run<rec::attachmentRequest>(body);
      break;
    // Only remainder 16 gets here, so createMessageRequest, also case 7, is picked twice as often
    // as the others.
    default:
      run<rec::createMessageRequest>(body);
      break;
  }
  return 0;
}
