/*
 * Runs the SQL for groups, their members and their invite codes. Each method hands a lambda to the
 * shared database handle: lookups go through read, single statements through write, and the two
 * invite operations that check before they change rows through tx. Rows become structs in
 * scanGroup, scanInvite or the loop of GetMembers, where a stored time that does not parse becomes
 * an error. A statement's next() returns false both at the end and on failure, so the lookups that
 * return a Result ask status() before trusting an empty or finished result.
 */
#include "database/queries/groups.h"

namespace zerv {

namespace {

// Reads by position, so a query passed here must select id, name, creator_id, created_at in that
// order. One unreadable time fails the whole listing in ListForUser.
Result<Group> scanGroup(const db::Stmt& q) {
  Group g;
  g.ID = q.text(0);
  g.Name = q.text(1);
  g.CreatorID = q.text(2);
  auto created = parseDBTime(q.textView(3));
  if (!created) return Error{"groups.created_at is not a time: " + q.text(3)};
  g.CreatedAt = *created;
  return g;
}

// The order must match the indexes 0 to 7 in scanInvite; a column added in the middle shifts every
// read after it.
constexpr std::string_view kInviteColumns =
    "id, group_id, code, creator_id, max_uses, uses, expires_at, created_at";

Result<GroupInvite> scanInvite(const db::Stmt& q) {
  GroupInvite inv;
  inv.ID = q.text(0);
  inv.GroupID = q.text(1);
  inv.Code = q.text(2);
  inv.CreatorID = q.text(3);
  inv.MaxUses = q.i64(4);
  inv.Uses = q.i64(5);
  // Null means no expiry and leaves ExpiresAt empty. Text that cannot be read is an error instead,
  // so a damaged expiry never turns into an unlimited invite.
  if (!q.isNull(6)) {
    auto exp = parseDBTime(q.textView(6));
    if (!exp) return Error{"group_invites.expires_at is not a time: " + q.text(6)};
    inv.ExpiresAt = *exp;
  }
  auto created = parseDBTime(q.textView(7));
  if (!created) return Error{"group_invites.created_at is not a time: " + q.text(7)};
  inv.CreatedAt = *created;
  return inv;
}

// Takes the connection rather than opening a write, so that JoinWithInvite can run it inside its
// transaction and AddMember on its own. m.JoinedAt is not stored; the column is left to the table.
Status insertMember(db::Conn& c, const GroupMember& m) {
  return c.prepare("INSERT INTO group_members (group_id, user_id, public_key) VALUES (?, ?, ?)")
      .bindAll(m.GroupID, m.UserID, m.PublicKey)
      .run();
}

}  // namespace

void writeJson(JsonWriter& w, const Group& g) {
  w.beginObject()
      .member("id", g.ID)
      .member("name", g.Name)
      .member("creator_id", g.CreatorID)
      .member("created_at", g.CreatedAt)
      .endObject();
}

void writeJson(JsonWriter& w, const GroupMember& m) {
  w.beginObject()
      .member("group_id", m.GroupID)
      .member("user_id", m.UserID)
      .member("public_key", m.PublicKey)
      .member("joined_at", m.JoinedAt)
      .endObject();
}

// g.CreatedAt is ignored, so a caller that needs the stored time has to read the row back.
Status GroupQueries::Create(const Group& g) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("INSERT INTO groups (id, name, creator_id) VALUES (?, ?, ?)")
        .bindAll(g.ID, g.Name, g.CreatorID)
        .run();
  });
}

Result<Group> GroupQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<Group> {
    db::Stmt q = c.prepare("SELECT id, name, creator_id, created_at FROM groups WHERE id = ?");
    q.bind(1, id);
    if (!q.next()) {
      // Keeps a failed query from being reported as a missing group.
      if (!q.status()) return q.status().error();
      return Error::NotFound("group not found");
    }
    return scanGroup(q);
  });
}

Status GroupQueries::Delete(const std::string& id) const {
  return db_->write(
      [&](db::Conn& c) { return c.prepare("DELETE FROM groups WHERE id = ?").bindAll(id).run(); });
}

Result<std::vector<Group>> GroupQueries::ListForUser(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<Group>> {
    // The id settles the order of groups with equal created_at, so repeated listings agree.
    db::Stmt q = c.prepare(
        "SELECT g.id, g.name, g.creator_id, g.created_at FROM groups g "
        "JOIN group_members m ON m.group_id = g.id WHERE m.user_id = ? "
        "ORDER BY g.created_at DESC, g.id DESC");
    q.bind(1, userID);
    std::vector<Group> out;
    while (q.next()) {
      auto g = scanGroup(q);
      if (!g) return g.error();
      out.push_back(std::move(*g));
    }
    // Without this check a failure midway would return a shortened list as if it were complete.
    if (!q.status()) return q.status().error();
    return out;
  });
}

Status GroupQueries::AddMember(const GroupMember& m) const {
  return db_->write([&](db::Conn& c) { return insertMember(c, m); });
}

Status GroupQueries::RemoveMember(const std::string& groupID, const std::string& userID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM group_members WHERE group_id = ? AND user_id = ?")
        .bindAll(groupID, userID)
        .run();
  });
}

Result<std::vector<GroupMember>> GroupQueries::GetMembers(const std::string& groupID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<GroupMember>> {
    // Members with the same joined_at follow in rowid order.
    db::Stmt q = c.prepare(
        "SELECT group_id, user_id, public_key, joined_at FROM group_members WHERE group_id = ? "
        "ORDER BY joined_at, rowid");
    q.bind(1, groupID);
    std::vector<GroupMember> out;
    while (q.next()) {
      GroupMember m{q.text(0), q.text(1), q.text(2), {}};
      auto joined = parseDBTime(q.textView(3));
      if (!joined) return Error{"group_members.joined_at is not a time: " + q.text(3)};
      m.JoinedAt = *joined;
      out.push_back(std::move(m));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

bool GroupQueries::IsMember(const std::string& groupID, const std::string& userID) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q = c.prepare("SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?");
    q.bindAll(groupID, userID);
    return q.next();
  });
}

Result<GroupQueries::JoinOutcome> GroupQueries::JoinWithInvite(const std::string& inviteID,
                                                               const GroupMember& m) const {
  return db_->tx([&](db::Conn& c) -> Result<JoinOutcome> {
    {
      // The same lookup as IsMember, but on the transaction's connection and with a failure
      // reported instead of read as no. It comes before the update so that a member who joins
      // again does not spend a use.
      db::Stmt q = c.prepare("SELECT 1 FROM group_members WHERE group_id = ? AND user_id = ?");
      q.bindAll(m.GroupID, m.UserID);
      if (q.next()) return JoinOutcome::AlreadyMember;
      if (!q.status()) return q.status().error();
    }
    // Check and increment are one statement. With max_uses 5 and uses 4 the row matches and uses
    // becomes 5; the next joiner matches no row, changes() is 0 and the outcome is UsedUp. An
    // invite id that no longer exists ends the same way.
    Status s = c.prepare(
                    "UPDATE group_invites SET uses = uses + 1 "
                    "WHERE id = ? AND (max_uses <= 0 OR uses < max_uses)")
                   .bindAll(inviteID)
                   .run();
    if (!s) return s.error();
    if (c.changes() == 0) return JoinOutcome::UsedUp;
    if (Status ins = insertMember(c, m); !ins) return ins.error();
    return JoinOutcome::Joined;
  });
}

Result<GroupQueries::InviteOutcome> GroupQueries::CreateInvite(const GroupInvite& inv,
                                                               int64_t maxActive) const {
  return db_->tx([&](db::Conn& c) -> Result<InviteOutcome> {
    // Uses are compared in SQL; expiries are read as times, since their text
    // only orders like time while years have four digits.
    db::Stmt q = c.prepare(
        "SELECT expires_at FROM group_invites WHERE group_id = ? "
        "AND (max_uses <= 0 OR uses < max_uses)");
    q.bind(1, inv.GroupID);
    const Time now = Time::now();
    int64_t active = 0;
    // Stops reading once the bound is reached, since the exact count above it does not matter. A
    // maxActive of 0 reads nothing and gives TooMany.
    while (active < maxActive && q.next()) {
      if (q.isNull(0)) {
        ++active;
        continue;
      }
      // An expiry that cannot be read is no reason to allow more.
      auto exp = parseDBTime(q.textView(0));
      // An invite expiring exactly at `now` still counts as active; only a strictly earlier expiry
      // frees its place.
      if (!exp || !(*exp < now)) ++active;
    }
    if (!q.status()) return q.status().error();
    if (active >= maxActive) return InviteOutcome::TooMany;

    std::optional<std::string> expires;
    if (inv.ExpiresAt) expires = formatDBLong(*inv.ExpiresAt);
    // A taken code inserts nothing and is no error, so changes() tells Created from CodeTaken;
    // failures other than a code conflict still come back through `s`. The uses and created_at of
    // `inv` are not written.
    Status s = c.prepare(
                    "INSERT INTO group_invites (id, group_id, code, creator_id, max_uses, "
                    "expires_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (code) DO NOTHING")
                   .bindAll(inv.ID, inv.GroupID, inv.Code, inv.CreatorID, inv.MaxUses, expires)
                   .run();
    if (!s) return s.error();
    return c.changes() > 0 ? InviteOutcome::Created : InviteOutcome::CodeTaken;
  });
}

Result<GroupInvite> GroupQueries::GetInviteByCode(const std::string& code) const {
  // Built once, on the first call, and shared by later ones.
  static const std::string sql =
      "SELECT " + std::string(kInviteColumns) + " FROM group_invites WHERE code = ?";
  return db_->read([&](db::Conn& c) -> Result<GroupInvite> {
    db::Stmt q = c.prepare(sql);
    q.bind(1, code);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("invite not found");
    }
    return scanInvite(q);
  });
}

// Adds one without comparing against max_uses; the bounded take is the update in JoinWithInvite.
Status GroupQueries::IncrementInviteUses(const std::string& inviteID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("UPDATE group_invites SET uses = uses + 1 WHERE id = ?")
        .bindAll(inviteID)
        .run();
  });
}

Result<std::vector<GroupInvite>> GroupQueries::ListInvites(const std::string& groupID) const {
  // The id orders invites that share a created_at.
  static const std::string sql = "SELECT " + std::string(kInviteColumns) +
                                 " FROM group_invites WHERE group_id = ? "
                                 "ORDER BY created_at DESC, id DESC";
  return db_->read([&](db::Conn& c) -> Result<std::vector<GroupInvite>> {
    db::Stmt q = c.prepare(sql);
    q.bind(1, groupID);
    std::vector<GroupInvite> out;
    while (q.next()) {
      auto inv = scanInvite(q);
      if (!inv) return inv.error();
      out.push_back(std::move(*inv));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

}  // namespace zerv
