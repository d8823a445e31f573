// Row identifiers made in bulk (see database/uuid.h for their form).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zerv {

// `n` ids at once, increasing in order and ordered with newUUID's: much
// cheaper per id than newUUID, for bulk inserts.
std::vector<std::string> newUUIDs(size_t n);

}  // namespace zerv
