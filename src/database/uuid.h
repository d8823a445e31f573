// Row identifiers: UUID version 7, in the 36-character lowercase form.
#pragma once

#include <string>

namespace zerv {

// Ids made by this process are strictly increasing, also within one
// millisecond, so ordering by id follows creation order. Thread-safe.
std::string newUUID();

}  // namespace zerv
