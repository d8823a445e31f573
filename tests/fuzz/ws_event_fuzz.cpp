// Client events on the WebSocket: {"type": ..., "payload": ...} decoded and
// handled against a hub. Whatever a client sends, what goes out is a well
// formed event of a known type whose sender is the connection's user, and a
// relay never lets the client name another sender.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ws/client.h"
#include "ws/hub.h"

using namespace zerv;
using namespace zerv::ws;

namespace {

const std::string kSender = "3f1c5a9e-0d4b-4e8a-9b2f-7c6d5e4a3b21";

void checkEvent(const EventBytes& ev, bool relay) {
  FUZZ_CHECK(ev != nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(*ev, ec);
  FUZZ_CHECK(!ec && v.is_object());
  const auto& o = v.get_object();
  FUZZ_CHECK(o.size() == 2 && o.contains("type") && o.contains("payload"));
  FUZZ_CHECK(o.at("type").is_string() && !o.at("type").get_string().empty());
  const auto& p = o.at("payload");
  FUZZ_CHECK(p.is_object());
  const auto& po = p.get_object();
  if (relay) {
    FUZZ_CHECK(po.contains("from") && po.at("from") == boost::json::value(kSender));
  } else {
    FUZZ_CHECK(po.contains("user_id") || po.contains("joined") || po.contains("left"));
    for (const char* who : {"user_id", "joined", "left"})
      if (po.contains(who)) FUZZ_CHECK(po.at(who) == boost::json::value(kSender));
  }
}

struct Recorder final : Publisher {
  int broadcasts = 0;
  int direct = 0;
  void broadcast(EventBytes ev) override {
    ++broadcasts;
    checkEvent(ev, false);
  }
  bool toList = false;  // a list may name "" (nobody gets it); a single "to" may not
  void toUser(const std::string& userID, const EventBytes& ev) override {
    ++direct;
    FUZZ_CHECK(toList || !userID.empty());
    checkEvent(ev, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Hub hub;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = parseIncoming(text);
  if (!ev) return 0;
  // Accepted: the text begins with an object whose "type" is a string.
  auto parsed = parseFirstValue(text);
  FUZZ_CHECK(parsed.ok() && parsed->is_object());
  FUZZ_CHECK(ev->hasPayload == parsed->get_object().contains("payload"));

  Recorder out;
  out.toList = ev->type == "group.key" || ev->type == "group.message";
  handleEvent(hub, out, kSender, *ev);
  FUZZ_CHECK(out.broadcasts <= 1);
  if (out.broadcasts) FUZZ_CHECK(out.direct == 0);
  // The user is in at most one voice channel, whatever the sequence of events.
  int channels = 0;
  for (const auto& [ch, users] : hub.AllVoiceState()) {
    for (const auto& u : users) channels += u == kSender;
    FUZZ_CHECK(!users.empty());
  }
  FUZZ_CHECK(channels <= 1);
  return 0;
}
