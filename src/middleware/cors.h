// Any origin may call the API; browsers get the headers they ask for.
#pragma once

#include "http/request.h"

namespace zerv {

// Adds the CORS headers when the request carries an Origin.
void applyCORS(const Request& r, Response& res);

// A preflight: answered 204 before routing, authentication and logging.
Response preflightResponse(const Request& r);

}  // namespace zerv
