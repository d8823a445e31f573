/*
 * Sets one fixed group of cross-origin headers, shared by ordinary answers and the empty 204
 * preflight answer, so both state the same permissions.
 */
#include "middleware/cors.h"

namespace zerv {

void applyCORS(const Request& r, Response& res) {
  if (r.header("Origin").empty()) return;
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, Upload-Offset");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.setHeader("Access-Control-Expose-Headers", "Upload-Offset, Upload-Length");
  // In seconds, so one day; browsers may cap it lower.
  res.setHeader("Access-Control-Max-Age", "86400");
}

Response preflightResponse(const Request& r) {
  Response res;
  res.status = 204;
  applyCORS(r, res);
  return res;
}

}  // namespace zerv
