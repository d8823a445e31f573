// The database schema: the creation text of every table and index, and the
// alterations that bring an older file (and a freshly created one) up to date.
#pragma once

#include <span>
#include <string_view>

namespace zerv::db {

// Every table and index, each created only if it does not exist. Columns
// that later versions added are not here; alterations() adds them.
extern const std::string_view kSchema;

// Run in order after kSchema, each on its own, errors ignored: most of them
// fail on a database that already has the change.
std::span<const std::string_view> alterations();

}  // namespace zerv::db
