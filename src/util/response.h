// JSON answers: every handler answers through these.
#pragma once

#include <string_view>

#include "http/request.h"
#include "util/json.h"

namespace zerv::util {

// The body of every JSON error answer.
struct ErrorResponse {
  std::string error;
};
inline void writeJson(JsonWriter& w, const ErrorResponse& e) {
  w.beginObject().member("error", e.error).endObject();
}

template <class T>
Response JSON(unsigned status, const T& data) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  JsonWriter w(r.body);
  writeJson(w, data);
  r.body.push_back('\n');
  return r;
}

// A pre-encoded JSON value (for bodies built with JsonWriter directly).
Response RawJSON(unsigned status, std::string encoded);

Response Error(unsigned status, std::string_view message);

// {"status":"ok"}
Response OK();

// Plain-text answers of the router and of WebSocket refusals.
Response Text(unsigned status, std::string_view text);

}  // namespace zerv::util
