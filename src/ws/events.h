// The WebSocket envelope {"type": ..., "payload": ...}. An event is encoded
// once; the same bytes are shared by every recipient.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zerv::ws {

using EventBytes = std::shared_ptr<const std::string>;

template <class T>
EventBytes NewEvent(std::string_view type, const T& payload) {
  auto out = std::make_shared<std::string>();
  JsonWriter w(*out);
  w.beginObject().member("type", type).key("payload");
  writeJson(w, payload);
  w.endObject();
  return out;
}

// An event whose payload is already encoded JSON.
inline EventBytes NewRawEvent(std::string_view type, std::string_view payloadJson) {
  auto out = std::make_shared<std::string>();
  out->reserve(payloadJson.size() + type.size() + 24);
  JsonWriter w(*out);
  w.beginObject().member("type", type).key("payload").raw(payloadJson).endObject();
  return out;
}

}  // namespace zerv::ws
