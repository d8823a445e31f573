// A hook told how long each database write took, for the metrics listener
// (kept apart from database/database.h, which nearly every file includes).
#pragma once

#include <chrono>

namespace zerv::db {

// Told the duration of every outermost DB::write()/tx(), from asking for the
// writer to giving it back (waiting included), when set. Set it before other
// threads write; unset (the default) it costs one load per write.
using WriteObserver = void (*)(std::chrono::nanoseconds);
void SetWriteObserver(WriteObserver fn);

}  // namespace zerv::db
