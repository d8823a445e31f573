#include "database/queries/invites.h"

namespace zerv {

Result<Invite> InviteQueries::GetByCode(const std::string& code) const {
  return db_->read([&](db::Conn& c) -> Result<Invite> {
    db::Stmt q = c.prepare(
        "SELECT id, code, creator_id, max_uses, uses, expires_at, created_at FROM invites "
        "WHERE code = ?");
    q.bind(1, code);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("invite not found");
    }
    Invite inv;
    inv.ID = q.text(0);
    inv.Code = q.text(1);
    inv.CreatorID = q.text(2);
    inv.MaxUses = q.i64(3);
    inv.Uses = q.i64(4);
    if (!q.isNull(5)) {
      auto exp = parseDBTime(q.textView(5));
      if (!exp) return Error{"invites.expires_at is not a time: " + q.text(5)};
      inv.ExpiresAt = *exp;
    }
    auto created = parseDBTime(q.textView(6));
    if (!created) return Error{"invites.created_at is not a time: " + q.text(6)};
    inv.CreatedAt = *created;
    return inv;
  });
}

Status InviteQueries::IncrementUses(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE invites SET uses = uses + 1 WHERE id = ?").bindAll(id).run();
  });
}

}  // namespace zerv
