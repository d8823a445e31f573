#pragma once

#include <memory>

#include "handlers/deps.h"
#include "http/router.h"

namespace zerv {

// Builds the public table, with the protected table mounted under /api/
// behind the authentication middleware.
std::shared_ptr<Router> NewRouter(Deps& d);

}  // namespace zerv
