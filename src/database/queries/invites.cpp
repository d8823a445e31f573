/*
 * Stores server invites and looks them up by code, by creator or as a full list. Creating one with
 * a fresh code combines two of the other methods: it tries the insert and, when that fails, looks
 * the code up to learn whether a clash was the cause. Both reads share a scanner that depends on
 * column order.
 */
#include "database/queries/invites.h"

namespace zerv {

namespace {

// Reads id, code, creator_id, max_uses, uses, expires_at and created_at from
// columns 0..6.
Result<Invite> scanInvite(const db::Stmt& q) {
  Invite inv;
  inv.ID = q.text(0);
  inv.Code = q.text(1);
  inv.CreatorID = q.text(2);
  inv.MaxUses = q.i64(3);
  inv.Uses = q.i64(4);
  // Null means no expiry and leaves ExpiresAt unset; text that does not parse is an error.
  if (!q.isNull(5)) {
    auto exp = parseDBTime(q.textView(5));
    if (!exp) return Error{"invites.expires_at is not a time: " + q.text(5)};
    inv.ExpiresAt = *exp;
  }
  auto created = parseDBTime(q.textView(6));
  if (!created) return Error{"invites.created_at is not a time: " + q.text(6)};
  inv.CreatedAt = *created;
  return inv;
}

}  // namespace

Result<Invite> InviteQueries::GetByCode(const std::string& code) const {
  return db_->read([&](db::Conn& c) -> Result<Invite> {
    db::Stmt q = c.prepare(
        "SELECT id, code, creator_id, max_uses, uses, expires_at, created_at FROM invites "
        "WHERE code = ?");
    q.bind(1, code);
    if (!q.next()) {
      // A failed query must not look like a missing invite. CreateWithFreshCode treats both alike,
      // but other callers can tell them apart.
      if (!q.status()) return q.status().error();
      return Error::NotFound("invite not found");
    }
    return scanInvite(q);
  });
}

Status InviteQueries::Create(const Invite& inv) const {
  // The use count is not inserted, so inv.Uses is ignored here.
  std::optional<std::string> expires;
  if (inv.ExpiresAt) expires = formatDBLong(*inv.ExpiresAt);
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO invites (id, code, creator_id, max_uses, expires_at) "
            "VALUES (?, ?, ?, ?, ?)")
        .bindAll(inv.ID, inv.Code, inv.CreatorID, inv.MaxUses, expires)
        .run();
  });
}

Status InviteQueries::CreateWithFreshCode(Invite& inv, const std::function<std::string()>& draw,
                                          int attempts) const {
  // Returned unchanged when attempts is 0 or less, since the loop then never runs.
  Status last = Error{"no code drawn"};
  for (int i = 0; i < attempts; ++i) {
    inv.Code = draw();
    if (inv.Code.empty()) return Error{"failed to draw an invite code"};
    // Inserting first leaves the decision to the database, with no gap between a check and the
    // insert. If the first two codes are taken and the third is free, the third pass returns
    // success; if all attempts clash, the last insert error is returned and inv.Code keeps the
    // last code drawn.
    last = Create(inv);
    if (last.ok()) return last;
    // Only a code that is taken is worth another draw.
    if (!GetByCode(inv.Code).ok()) return last;
  }
  return last;
}

Result<std::vector<Invite>> InviteQueries::List() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Invite>> {
    // The first seven columns match scanInvite; the username comes after them as column 7. The
    // left join keeps invites whose creator row is gone.
    db::Stmt q = c.prepare(
        "SELECT i.id, i.code, i.creator_id, i.max_uses, i.uses, i.expires_at, i.created_at, "
        "IFNULL(u.username, '') FROM invites i LEFT JOIN users u ON u.id = i.creator_id "
        "ORDER BY i.created_at DESC, i.id DESC");
    std::vector<Invite> out;
    while (q.next()) {
      auto inv = scanInvite(q);
      if (!inv) return inv.status();
      inv->CreatorUsername = q.text(7);
      out.push_back(std::move(*inv));
    }
    if (!q.status().ok()) return q.status().error();
    return out;
  });
}

Status InviteQueries::Delete(const std::string& id) const {
  return db_->write(
      [&](db::Conn& c) { return c.prepare("DELETE FROM invites WHERE id = ?").bindAll(id).run(); });
}

Status InviteQueries::DeleteByCreatorID(const std::string& userID) const {
  // One creator may have several invites; a single statement removes them together.
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM invites WHERE creator_id = ?").bindAll(userID).run();
  });
}

Status InviteQueries::IncrementUses(const std::string& id) const {
  // The addition is done in SQL, so concurrent calls each count. max_uses is not consulted.
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE invites SET uses = uses + 1 WHERE id = ?").bindAll(id).run();
  });
}

}  // namespace zerv
