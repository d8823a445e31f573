/*
 * Stores friendships and the requests that lead to them. A friendship is two mirrored rows, one
 * per direction, so looking from one side is enough to list or test it; a request is a single row
 * with a sender and a receiver. A request starts in FriendRequestQueries::Create, and
 * FriendQueries::AddFromRequest later turns it into a friendship within one transaction. Listings
 * attach the other user's record to each request, while single lookups leave it out.
 */
#include "database/queries/friends.h"

#include "database/queries/users.h"
#include "database/uuid.h"

namespace zerv {

namespace {

// kUserColumns of the joined user, aliased u.
constexpr std::string_view kJoinedUser =
    "u.id, u.username, u.display_name, u.public_key, u.avatar_url, u.is_owner, u.last_ip, "
    "u.invited_by, u.created_at";

// Listings carry the public record without the inviter.
Result<User> scanListedUser(const db::Stmt& q, int first) {
  // `first` is the index of the user's id column: 0 when the row holds only a user, 4 when the
  // request columns come before it.
  auto u = scanUser(q, first);
  if (u) u->InvitedBy.clear();
  return u;
}

// Uses columns 0 to 3 only, so it serves plain request rows as well as those with a joined user
// behind them. FromUser and ToUser stay unset.
Result<FriendRequest> scanRequest(const db::Stmt& q) {
  FriendRequest fr;
  fr.ID = q.text(0);
  fr.FromUserID = q.text(1);
  fr.ToUserID = q.text(2);
  auto created = parseDBTime(q.textView(3));
  if (!created) return Error{"friend_requests.created_at is not a time: " + q.text(3)};
  fr.CreatedAt = *created;
  return fr;
}

// Writes both directions, (a, b) and (b, a). Call it inside a transaction, or a failure of the
// second insert would leave a one-sided friendship. OR IGNORE skips a row that a uniqueness
// constraint rejects, so adding an existing pair is no error and a missing half is filled in.
Status insertPair(db::Conn& c, const std::string& a, const std::string& b) {
  db::Stmt st = c.prepare("INSERT OR IGNORE INTO friends (user_id, friend_id) VALUES (?, ?)");
  if (Status s = st.bindAll(a, b).run(); !s) return s;
  return st.reset().bindAll(b, a).run();
}

}  // namespace

void writeJson(JsonWriter& w, const FriendRequest& fr) {
  w.beginObject()
      .member("id", fr.ID)
      .member("from_user_id", fr.FromUserID)
      .member("to_user_id", fr.ToUserID)
      .member("created_at", fr.CreatedAt);
  // Each user is written only if set. The listings set just one of them, the side that is not the
  // asking user.
  if (fr.FromUser) w.member("from_user", *fr.FromUser);
  if (fr.ToUser) w.member("to_user", *fr.ToUser);
  w.endObject();
}

// ---- FriendQueries ----

Status FriendQueries::Add(const std::string& a, const std::string& b) const {
  return db_->tx([&](db::Conn& c) { return insertPair(c, a, b); });
}

// The numbered parameters let two bound values serve both directions, so one statement removes
// both rows. Users who were not friends are no error.
Status FriendQueries::Remove(const std::string& a, const std::string& b) const {
  return db_->tx([&](db::Conn& c) {
    return c
        .prepare(
            "DELETE FROM friends WHERE (user_id = ?1 AND friend_id = ?2) "
            "OR (user_id = ?2 AND friend_id = ?1)")
        .bindAll(a, b)
        .run();
  });
}

// `from` and `to` are taken as given and not compared with the request row, so the caller must
// pass the two users of that very request. False means that the request was already gone and
// nothing was added.
Result<bool> FriendQueries::AddFromRequest(const std::string& requestID, const std::string& from,
                                           const std::string& to) const {
  return db_->tx([&](db::Conn& c) -> Result<bool> {
    // Whoever deletes the request first adds the friendship; a second accept
    // of the same request finds nothing to delete and changes nothing.
    if (Status s = c.prepare("DELETE FROM friend_requests WHERE id = ?").bindAll(requestID).run();
        !s)
      return s.error();
    // Has to come right after the DELETE, since the inserts in insertPair would change the count.
    if (c.changes() == 0) return false;
    // Returning the error abandons the transaction, so the request deleted above is still there
    // for another try.
    if (Status s = insertPair(c, from, to); !s) return s.error();
    return true;
  });
}

Result<std::vector<User>> FriendQueries::List(const std::string& userID) const {
  static const std::string sql = "SELECT " + std::string(kJoinedUser) +
                                 " FROM friends f JOIN users u ON u.id = f.friend_id "
                                 "WHERE f.user_id = ? ORDER BY u.username, u.id";
  return db_->read([&](db::Conn& c) -> Result<std::vector<User>> {
    db::Stmt q = c.prepare(sql);
    q.bind(1, userID);
    std::vector<User> out;
    while (q.next()) {
      auto u = scanListedUser(q, 0);
      if (!u) return u.error();
      out.push_back(std::move(*u));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

// One direction is enough because insertPair writes both. A friendship stored any other way would
// have to keep that rule.
Result<bool> FriendQueries::AreFriends(const std::string& a, const std::string& b) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare("SELECT 1 FROM friends WHERE user_id = ? AND friend_id = ?");
    q.bindAll(a, b);
    if (q.next()) return true;
    if (!q.status()) return q.status().error();
    return false;
  });
}

// ---- FriendRequestQueries ----

Result<std::optional<FriendRequest>> FriendRequestQueries::Create(const std::string& from,
                                                                  const std::string& to) const {
  // Made up front so that the new row can be found again by its id below.
  const std::string id = newUUID();
  return db_->write([&](db::Conn& c) -> Result<std::optional<FriendRequest>> {
    // The check and the insert are one statement, so nothing can slip in between them. A request
    // in either direction blocks a new one: while A's request to B is pending, a call from B to A
    // inserts nothing.
    Status s = c.prepare(
                    "INSERT INTO friend_requests (id, from_user_id, to_user_id) "
                    "SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM friend_requests WHERE "
                    "(from_user_id = ?2 AND to_user_id = ?3) OR "
                    "(from_user_id = ?3 AND to_user_id = ?2))")
                   .bindAll(id, from, to)
                   .run();
    if (!s) return s.error();
    // Success with an empty optional tells the caller that a request already existed, as opposed
    // to an error.
    if (c.changes() == 0) return std::optional<FriendRequest>();
    // The row is read back for its created_at, which the insert does not supply.
    db::Stmt q = c.prepare(
        "SELECT id, from_user_id, to_user_id, created_at FROM friend_requests WHERE id = ?");
    q.bind(1, id);
    if (!q.next())
      return q.status().ok() ? Error{"inserted request not found"} : q.status().error();
    auto fr = scanRequest(q);
    if (!fr) return fr.error();
    return std::optional<FriendRequest>(std::move(*fr));
  });
}

// Serves both public listings; `incoming` selects the side that must equal `userID`, and the join
// fetches the user on the opposite side. A request whose other user has no users row is not
// listed.
Result<std::vector<FriendRequest>> FriendRequestQueries::list(bool incoming,
                                                              const std::string& userID) const {
  // The other side's record joins in; ids break ties within one second.
  static const std::string incomingSQL =
      "SELECT r.id, r.from_user_id, r.to_user_id, r.created_at, " + std::string(kJoinedUser) +
      " FROM friend_requests r JOIN users u ON u.id = r.from_user_id WHERE r.to_user_id = ? "
      "ORDER BY r.created_at DESC, r.id DESC";
  static const std::string sentSQL =
      "SELECT r.id, r.from_user_id, r.to_user_id, r.created_at, " + std::string(kJoinedUser) +
      " FROM friend_requests r JOIN users u ON u.id = r.to_user_id WHERE r.from_user_id = ? "
      "ORDER BY r.created_at DESC, r.id DESC";
  return db_->read([&](db::Conn& c) -> Result<std::vector<FriendRequest>> {
    db::Stmt q = c.prepare(incoming ? incomingSQL : sentSQL);
    q.bind(1, userID);
    std::vector<FriendRequest> out;
    while (q.next()) {
      auto fr = scanRequest(q);
      if (!fr) return fr.error();
      // The user's columns start after the four of the request.
      auto u = scanListedUser(q, 4);
      if (!u) return u.error();
      (incoming ? fr->FromUser : fr->ToUser) = std::move(*u);
      out.push_back(std::move(*fr));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

Result<std::vector<FriendRequest>> FriendRequestQueries::ListPendingForUser(
    const std::string& userID) const {
  return list(true, userID);
}

Result<std::vector<FriendRequest>> FriendRequestQueries::ListSentByUser(
    const std::string& userID) const {
  return list(false, userID);
}

// Does not load the two users, so writeJson leaves both of them out for this result.
Result<FriendRequest> FriendRequestQueries::GetByID(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<FriendRequest> {
    db::Stmt q = c.prepare(
        "SELECT id, from_user_id, to_user_id, created_at FROM friend_requests WHERE id = ?");
    q.bind(1, id);
    if (!q.next()) {
      if (!q.status()) return q.status().error();
      return Error::NotFound("friend request not found");
    }
    return scanRequest(q);
  });
}

// Ignores direction, by the same condition that Create uses to turn down a second request.
Result<bool> FriendRequestQueries::Exists(const std::string& a, const std::string& b) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare(
        "SELECT 1 FROM friend_requests WHERE (from_user_id = ?1 AND to_user_id = ?2) "
        "OR (from_user_id = ?2 AND to_user_id = ?1) LIMIT 1");
    q.bindAll(a, b);
    if (q.next()) return true;
    if (!q.status()) return q.status().error();
    return false;
  });
}

// Does not say whether a row was there. AddFromRequest therefore runs its own DELETE and checks
// the count.
Status FriendRequestQueries::Delete(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM friend_requests WHERE id = ?").bindAll(id).run();
  });
}

// Removes requests in both directions, whoever sent them; finding none is a success.
Status FriendRequestQueries::DeleteBetween(const std::string& a, const std::string& b) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "DELETE FROM friend_requests WHERE (from_user_id = ?1 AND to_user_id = ?2) "
            "OR (from_user_id = ?2 AND to_user_id = ?1)")
        .bindAll(a, b)
        .run();
  });
}

}  // namespace zerv
