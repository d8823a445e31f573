/*
 * Keeps one cutoff per user in token_cutoffs as Unix nanoseconds: Raise converts a Time and stores
 * it, All turns the rows back into Time values.
 */
#include "database/queries/token_cutoffs.h"

namespace zerv {

namespace {

// Unix nanoseconds: exact, and compared as integers.
int64_t unixNanos(Time t) {
  return t.sec * 1'000'000'000 + t.nsec;
}

}  // namespace

// MAX in the upsert keeps a cutoff from moving back, whatever order the calls come in: with 200
// stored, raising to 100 leaves 200 and raising to 300 stores 300.
Status TokenCutoffQueries::Raise(const std::string& userID, Time notBefore) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO token_cutoffs (user_id, not_before) VALUES (?, ?) "
            "ON CONFLICT (user_id) DO UPDATE SET not_before = MAX(not_before, excluded.not_before)")
        .bindAll(userID, unixNanos(notBefore))
        .run();
  });
}

Result<std::vector<std::pair<std::string, Time>>> TokenCutoffQueries::All() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<std::pair<std::string, Time>>> {
    db::Stmt q = c.prepare("SELECT user_id, not_before FROM token_cutoffs");
    std::vector<std::pair<std::string, Time>> out;
    while (q.next()) out.emplace_back(q.text(0), Time::fromUnixNanos(q.i64(1)));
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

}  // namespace zerv
