/*
 * Keeps LAN parties and their members in SQLite and works out the tunnel addresses members can be
 * given. Lookups select a fixed column list and pass each row to scanParty or scanMember, which
 * read the columns by position. Host allocation loads the addresses of active parties through
 * activeAddresses, takes the last number of each with HostOf and picks a new one; FormatIP turns
 * such a number back into an address. Picking a host and calling AddMember are separate database
 * calls, so nothing here reserves the number in between.
 */
#include "database/queries/lan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace zerv {

namespace {

// scanParty reads these by index, so a change of order or a new column must be made in both
// places.
constexpr std::string_view kPartyColumns = "id, name, creator_id, active, created_at";
// Matches the indexes in scanMember. The m and u prefixes oblige each query using the list to
// alias lan_party_members as m and to join users as u.
constexpr std::string_view kMemberColumns =
    "m.id, m.party_id, m.user_id, m.public_key, m.assigned_ip, m.joined_at, u.username";
// Host 1 belongs to the server, so members start at 2. In a subnet of 256 addresses 255 is the
// broadcast address, which makes 254 the last usable host.
constexpr int64_t kFirstHost = 2;
constexpr int64_t kLastHost = 254;

Result<LANParty> scanParty(const db::Stmt& q) {
  LANParty p;
  p.ID = q.text(0);
  p.Name = q.text(1);
  p.CreatorID = q.text(2);
  p.Active = q.i64(3) == 1;
  auto t = parseDBTime(q.textView(4));
  // The id is read before the date so that the error can name the row.
  if (!t) return Error{"lan party " + p.ID + ": unreadable created_at"};
  p.CreatedAt = *t;
  return p;
}

Result<LANPartyMember> scanMember(const db::Stmt& q) {
  LANPartyMember m;
  m.ID = q.text(0);
  m.PartyID = q.text(1);
  m.UserID = q.text(2);
  m.PublicKey = q.text(3);
  m.AssignedIP = q.text(4);
  auto t = parseDBTime(q.textView(5));
  if (!t) return Error{"lan member " + m.ID + ": unreadable joined_at"};
  m.JoinedAt = *t;
  m.Username = q.text(6);
  return m;
}

// Reads an optionally signed decimal number at the front of s and moves past it.
std::optional<int64_t> takeNumber(std::string_view& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Remembers where the digits should start, so a lone sign or an empty text is told apart from a
  // number.
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  int64_t v = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over. Reading s[0] is
  // valid because at least one digit was found above.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + i, v);
  // A number too large for int64_t ends here. On this and the earlier failure s has not been
  // moved.
  if (ec != std::errc() || ptr != s.data() + i) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

bool takeDot(std::string_view& s) {
  if (s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  return true;
}

// Runs a query that yields one text column per row.
Result<std::vector<std::string>> texts(db::Conn& c, std::string_view sql,
                                       const std::vector<std::string>& args = {}) {
  db::Stmt q = c.prepare(sql);
  // SQLite numbers its parameters from 1, the vector from 0.
  for (size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
  std::vector<std::string> out;
  while (q.next()) out.push_back(q.text(0));
  if (!q.status().ok()) return q.status();
  return out;
}

}  // namespace

Status LANQueries::CreateParty(const LANParty& p) const {
  return db_->write([&](db::Conn& c) {
    // The active flag is always written as 1, whatever p.Active holds, and p.CreatedAt is ignored
    // because created_at is left to the database.
    return c.prepare("INSERT INTO lan_parties (id, name, creator_id, active) VALUES (?, ?, ?, 1)")
        .bindAll(p.ID, p.Name, p.CreatorID)
        .run();
  });
}

Result<LANParty> LANQueries::GetParty(const std::string& id) const {
  return db_->read([&](db::Conn& c) -> Result<LANParty> {
    db::Stmt q =
        c.prepare("SELECT " + std::string(kPartyColumns) + " FROM lan_parties WHERE id = ?");
    q.bind(1, id);
    if (q.next()) return scanParty(q);
    // The order matters: a failed query also yields no row, and must be reported as itself before
    // the absence is called NotFound.
    if (!q.status().ok()) return q.status();
    return Error::NotFound("party not found");
  });
}

Result<std::vector<LANParty>> LANQueries::GetActiveParties() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<LANParty>> {
    // rowid keeps parties created at the same stored time in insertion order.
    db::Stmt q = c.prepare("SELECT " + std::string(kPartyColumns) +
                           " FROM lan_parties WHERE active = 1 ORDER BY created_at, rowid");
    std::vector<LANParty> out;
    while (q.next()) {
      auto p = scanParty(q);
      if (!p) return p.status();
      out.push_back(std::move(*p));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Status LANQueries::DeactivateParty(const std::string& id) const {
  return db_->write([&](db::Conn& c) {
    // Member rows stay in place. Queries that require p.active = 1 stop seeing them, so their host
    // numbers become available again and their users no longer count as being in a party.
    return c.prepare("UPDATE lan_parties SET active = 0 WHERE id = ?").bindAll(id).run();
  });
}

Status LANQueries::AddMember(const LANPartyMember& m) const {
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "INSERT INTO lan_party_members (id, party_id, user_id, public_key, assigned_ip) "
            "VALUES (?, ?, ?, ?, ?)")
        .bindAll(m.ID, m.PartyID, m.UserID, m.PublicKey, m.AssignedIP)
        .run();
  });
}

Status LANQueries::RemoveMember(const std::string& partyID, const std::string& userID) const {
  return db_->write([&](db::Conn& c) {
    return c.prepare("DELETE FROM lan_party_members WHERE party_id = ? AND user_id = ?")
        .bindAll(partyID, userID)
        .run();
  });
}

Result<std::vector<LANPartyMember>> LANQueries::GetMembers(const std::string& partyID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<LANPartyMember>> {
    // Reads the members of a deactivated party too, since the active flag is not tested. The inner
    // join leaves out members that have no users row.
    db::Stmt q = c.prepare("SELECT " + std::string(kMemberColumns) +
                           " FROM lan_party_members m JOIN users u ON u.id = m.user_id"
                           " WHERE m.party_id = ? ORDER BY m.joined_at, m.rowid");
    q.bind(1, partyID);
    std::vector<LANPartyMember> out;
    while (q.next()) {
      auto m = scanMember(q);
      if (!m) return m.status();
      out.push_back(std::move(*m));
    }
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<LANPartyMember> LANQueries::GetMemberByUser(const std::string& partyID,
                                                   const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<LANPartyMember> {
    // Like GetMembers, this finds the member whether or not the party is active.
    db::Stmt q = c.prepare("SELECT " + std::string(kMemberColumns) +
                           " FROM lan_party_members m JOIN users u ON u.id = m.user_id"
                           " WHERE m.party_id = ? AND m.user_id = ?");
    q.bindAll(partyID, userID);
    if (q.next()) return scanMember(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("member not found");
  });
}

Result<LANPartyMember> LANQueries::GetUserPeer(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<LANPartyMember> {
    // There is no ORDER BY, so when a user is in several active parties the caller must not rely
    // on which membership comes back.
    db::Stmt q = c.prepare("SELECT " + std::string(kMemberColumns) +
                           " FROM lan_party_members m JOIN users u ON u.id = m.user_id"
                           " JOIN lan_parties p ON p.id = m.party_id"
                           " WHERE m.user_id = ? AND p.active = 1 LIMIT 1");
    q.bind(1, userID);
    if (q.next()) return scanMember(q);
    if (!q.status().ok()) return q.status();
    return Error::NotFound("no active membership");
  });
}

Result<std::vector<LANPeer>> LANQueries::GetAllActivePeers() const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<LANPeer>> {
    // DISTINCT applies to the pair: a member with the same key and address in two active parties
    // gives one peer, but the same key with two addresses gives two entries.
    db::Stmt q = c.prepare(
        "SELECT DISTINCT m.public_key, m.assigned_ip FROM lan_party_members m"
        " JOIN lan_parties p ON p.id = m.party_id WHERE p.active = 1");
    std::vector<LANPeer> out;
    while (q.next()) out.push_back(LANPeer{q.text(0), q.text(1)});
    if (!q.status().ok()) return q.status();
    return out;
  });
}

Result<bool> LANQueries::IsUserInOtherParty(const std::string& partyID,
                                            const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<bool> {
    db::Stmt q = c.prepare(
        "SELECT COUNT(*) FROM lan_party_members m JOIN lan_parties p ON p.id = m.party_id"
        " WHERE m.user_id = ? AND m.party_id != ? AND p.active = 1");
    q.bindAll(userID, partyID);
    // COUNT(*) yields a row even when nothing matches, so "no other party" arrives here as 0 and
    // not as a missing row.
    if (q.next()) return q.i64(0) > 0;
    if (!q.status().ok()) return q.status();
    return false;
  });
}

Result<std::vector<std::string>> LANQueries::activeAddresses() const {
  return db_->read([&](db::Conn& c) {
    // Duplicates are left in, because one caller takes a maximum and the other sets flags, and
    // neither is affected by repeats.
    return texts(c,
                 "SELECT m.assigned_ip FROM lan_party_members m"
                 " JOIN lan_parties p ON p.id = m.party_id WHERE p.active = 1");
  });
}

Result<int64_t> LANQueries::GetNextIPSimple() const {
  auto addrs = activeAddresses();
  if (!addrs) return addrs.status();
  int64_t highest = 1;  // the server's own host
  // An address that does not parse counts as 0 and so never raises the maximum. Gaps are not
  // reused: with hosts 2 and 9 in use the result is 10, although 3 is free.
  for (const auto& a : *addrs) highest = std::max(highest, HostOf(a).value_or(0));
  return highest + 1;
}

Result<std::optional<int64_t>> LANQueries::GetLowestFreeHost() const {
  auto addrs = activeAddresses();
  if (!addrs) return addrs.status();
  // Indexed directly by host number, hence one slot more than kLastHost; slots 0 and 1 are never
  // looked at.
  std::array<bool, kLastHost + 1> used{};
  for (const auto& a : *addrs) {
    auto h = HostOf(a);
    // HostOf can return negative or very large numbers, so the range test must come before the
    // value is used as an index.
    if (h && *h >= kFirstHost && *h <= kLastHost) used[static_cast<size_t>(*h)] = true;
  }
  for (int64_t h = kFirstHost; h <= kLastHost; ++h) {
    if (!used[static_cast<size_t>(h)]) return std::optional<int64_t>(h);
  }
  // All 253 hosts are taken. This is a successful result holding an empty optional, which callers
  // must tell apart from a database error.
  return std::optional<int64_t>();
}

Result<std::vector<std::string>> LANQueries::GetAllActiveMemberUserIDs() const {
  return db_->read([&](db::Conn& c) {
    return texts(c,
                 "SELECT DISTINCT m.user_id FROM lan_party_members m"
                 " JOIN lan_parties p ON p.id = m.party_id WHERE p.active = 1");
  });
}

Result<std::optional<std::string>> LANQueries::KeyHolderOtherThan(const std::string& publicKey,
                                                                  const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<std::optional<std::string>> {
    // Rows of userID itself are excluded, so a user may hold the same key in several parties
    // without being reported.
    auto users = texts(c,
                       "SELECT m.user_id FROM lan_party_members m"
                       " JOIN lan_parties p ON p.id = m.party_id"
                       " WHERE p.active = 1 AND m.public_key = ? AND m.user_id != ? LIMIT 1",
                       {publicKey, userID});
    if (!users) return users.status();
    if (users->empty()) return std::optional<std::string>();
    return std::optional<std::string>(users->front());
  });
}

std::string LANQueries::FormatIP(std::string_view subnet, int64_t host) {
  std::array<int64_t, 3> n{};
  std::string_view rest = subnet;
  for (auto& part : n) {
    auto v = takeNumber(rest);
    if (!v) break;
    part = *v;
    if (!takeDot(rest)) break;
  }
  return fmt::format("{}.{}.{}.{}", n[0], n[1], n[2], host);
}

std::optional<int64_t> LANQueries::HostOf(std::string_view address) {
  std::string_view rest = address;
  for (int i = 0; i < 3; ++i) {
    // Each of the first three numbers must be followed by a dot, so "10.42.0" gives nullopt.
    if (!takeNumber(rest) || !takeDot(rest)) return std::nullopt;
  }
  return takeNumber(rest);
}

}  // namespace zerv
