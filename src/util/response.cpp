/*
 * Builds complete HTTP answers, JSON or plain text, each body ending in a newline so that it
 * prints cleanly in a terminal.
 */
#include "util/response.h"

namespace zerv::util {

Response RawJSON(unsigned status, std::string encoded) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(encoded);
  r.body.push_back('\n');
  return r;
}

Response Error(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  // The wrapper {"error":""} and the newline take 13 bytes, so 16 spare bytes avoid a regrowth
  // unless escaping lengthens the message.
  r.body.reserve(message.size() + 16);
  JsonWriter w(r.body);
  w.beginObject().key("error").value(message).endObject();
  r.body.push_back('\n');
  return r;
}

Response OK() {
  Response r;
  r.contentType = "application/json";
  r.body = "{\"status\":\"ok\"}\n";
  return r;
}

Response Text(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body.assign(text);
  r.body.push_back('\n');
  return r;
}

}  // namespace zerv::util
