/*
 * Stores direct-message conversations, their participants and the ciphertext still waiting for
 * delivery, and reads them back as structs. Public methods hand a lambda to the shared database
 * handle: lookups go through read, single changing statements through write, and steps that must
 * succeed together through tx. The helpers in the unnamed namespace take an open connection
 * instead, which lets FindOrCreateConversation run lookup and insert inside one transaction.
 * Inserts leave created_at to the database, and reads parse it from text, failing the call when it
 * can't be parsed.
 */
#include "database/queries/dms.h"

#include <fmt/format.h>

#include <string>

namespace zerv {

namespace {

// Expects the row to hold id in column 0 and created_at in column 1, so each SELECT that feeds it
// must keep that order.
Result<DMConversation> scanConversation(const db::Stmt& q) {
  DMConversation conv;
  conv.ID = q.text(0);
  auto created = parseDBTime(q.textView(1));
  if (!created) return Error{"dm_conversations.created_at is not a time: " + q.text(1)};
  conv.CreatedAt = *created;
  return conv;
}

// Joins the participant table twice, once per user, so a conversation matches only when it has a
// row for both. Without an ORDER BY, which one comes back is unspecified if the pair shares
// several.
constexpr std::string_view kFindSQL =
    "SELECT c.id, c.created_at FROM dm_conversations c "
    "JOIN dm_participants pa ON pa.conversation_id = c.id AND pa.user_id = ?1 "
    "JOIN dm_participants pb ON pb.conversation_id = c.id AND pb.user_id = ?2 LIMIT 1";

Result<DMConversation> findConversation(db::Conn& c, const std::string& a, const std::string& b) {
  db::Stmt q = c.prepare(kFindSQL);
  q.bindAll(a, b);
  // next() returns false both at the end of the rows and on a failure; the status tells them
  // apart, so a broken query is not reported as a missing conversation.
  if (!q.next()) {
    if (!q.status()) return q.status().error();
    return Error::NotFound("conversation not found");
  }
  return scanConversation(q);
}

// Needs a surrounding transaction: a failure on the second participant would otherwise leave a
// conversation with one member. The conversation goes in first because the participant rows refer
// to its id.
Status insertConversation(db::Conn& c, const DMConversation& conv,
                          const std::vector<DMParticipant>& participants) {
  if (Status s = c.prepare("INSERT INTO dm_conversations (id) VALUES (?)").bindAll(conv.ID).run();
      !s)
    return s;
  db::Stmt st = c.prepare(
      "INSERT INTO dm_participants (conversation_id, user_id, public_key) VALUES (?, ?, ?)");
  for (const auto& p : participants) {
    // The statement is prepared once and reset before each new set of values. The id comes from
    // conv, so a ConversationID set in the participant itself is ignored.
    if (Status s = st.reset().bindAll(conv.ID, p.UserID, p.PublicKey).run(); !s) return s;
  }
  return {};
}

}  // namespace

void writeJson(JsonWriter& w, const DMConversation& c) {
  w.beginObject().member("id", c.ID).member("created_at", c.CreatedAt).endObject();
}

void writeJson(JsonWriter& w, const DMParticipant& p) {
  w.beginObject()
      .member("conversation_id", p.ConversationID)
      .member("user_id", p.UserID)
      .member("public_key", p.PublicKey)
      .endObject();
}

void writeJson(JsonWriter& w, const DMPendingMessage& m) {
  w.beginObject()
      .member("id", m.ID)
      .member("conversation_id", m.ConversationID)
      .member("sender_id", m.SenderID)
      .member("encrypted_content", m.EncryptedContent)
      .member("created_at", m.CreatedAt);
  // The object is still open here, so the optional author can be added as its last member.
  if (m.Author) w.member("author", *m.Author);
  w.endObject();
}

Status DMQueries::CreateConversation(const DMConversation& conv,
                                     const std::vector<DMParticipant>& participants) const {
  return db_->tx([&](db::Conn& c) -> Status { return insertConversation(c, conv, participants); });
}

Result<DMConversation> DMQueries::FindConversation(const std::string& a,
                                                   const std::string& b) const {
  return db_->read([&](db::Conn& c) { return findConversation(c, a, b); });
}

Result<DMQueries::FindOrCreateResult> DMQueries::FindOrCreateConversation(
    const DMConversation& conv, const std::vector<DMParticipant>& participants) const {
  // Guards the indexing of the first two participants below.
  if (participants.size() < 2) return Error{"a conversation needs two participants"};
  // Inside the write the lookup runs on the writer, which holds every row an
  // earlier writer added, committed or still in the open group.
  return db_->tx([&](db::Conn& c) -> Result<FindOrCreateResult> {
    // Only the first two participants decide the match, while the insert below stores all that
    // were passed.
    auto found = findConversation(c, participants[0].UserID, participants[1].UserID);
    if (found) return FindOrCreateResult{std::move(*found), false};
    // Only a not-found result may go on to the insert. Any other error has to stop here, or a
    // failed lookup could create a second conversation for the same pair.
    if (!found.notFound()) return found.error();
    if (Status s = insertConversation(c, conv, participants); !s) return s.error();
    // Returns the caller's conv as given; its CreatedAt is not read back from the new row.
    return FindOrCreateResult{conv, true};
  });
}

Result<std::vector<DMConversation>> DMQueries::ListConversations(const std::string& userID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<DMConversation>> {
    db::Stmt q = c.prepare(
        "SELECT c.id, c.created_at FROM dm_conversations c "
        "JOIN dm_participants p ON p.conversation_id = c.id WHERE p.user_id = ? "
        "ORDER BY c.created_at DESC, c.id DESC");
    q.bind(1, userID);
    std::vector<DMConversation> out;
    while (q.next()) {
      auto conv = scanConversation(q);
      // One row with an unreadable time fails the whole list; no partial result is returned.
      if (!conv) return conv.error();
      out.push_back(std::move(*conv));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

Result<std::vector<DMParticipant>> DMQueries::GetParticipants(
    const std::string& conversationID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<DMParticipant>> {
    // SQLite normally gives a new row a rowid above the largest in the table, so this order
    // follows the order in which insertConversation added the participants.
    db::Stmt q = c.prepare(
        "SELECT conversation_id, user_id, public_key FROM dm_participants "
        "WHERE conversation_id = ? ORDER BY rowid");
    q.bind(1, conversationID);
    std::vector<DMParticipant> out;
    while (q.next()) out.push_back(DMParticipant{q.text(0), q.text(1), q.text(2)});
    if (!q.status()) return q.status().error();
    return out;
  });
}

bool DMQueries::IsParticipant(const std::string& conversationID, const std::string& userID) const {
  return db_->read([&](db::Conn& c) {
    db::Stmt q =
        c.prepare("SELECT 1 FROM dm_participants WHERE conversation_id = ? AND user_id = ?");
    q.bindAll(conversationID, userID);
    // False stands for no such row as well as for a failed query, so a database error denies
    // membership.
    return q.next();
  });
}

Status DMQueries::CreatePending(const DMPendingMessage& m, int64_t maxKept) const {
  return db_->tx([&](db::Conn& c) -> Status {
    if (Status s = c.prepare("INSERT INTO dm_pending (id, conversation_id, sender_id, "
                             "encrypted_content) VALUES (?, ?, ?, ?)")
                       .bindAll(m.ID, m.ConversationID, m.SenderID, m.EncryptedContent)
                       .run();
        !s)
      return s;
    // The newest message beyond the bound, found by walking the
    // conversation's index from its newest end; it and everything older go.
    // A conversation under the bound costs a walk over its few rows.
    db::Stmt q = c.prepare(
        "SELECT created_at, id FROM dm_pending WHERE conversation_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT 1 OFFSET ?");
    // The offset skips the maxKept newest rows. With maxKept 3 and messages m1 to m5, the walk
    // passes m5, m4 and m3 and stops at m2; the delete then removes m2 and m1.
    q.bindAll(m.ConversationID, maxKept);
    // No row usually means the conversation is within its bound, and the status is then a success
    // that keeps the insert. After a failed query it carries the error out of the transaction.
    if (!q.next()) return q.status();
    // Both values are copied out before the reset, which ends the row they come from. The pair is
    // compared as a whole in the delete, so among messages of the same second the id decides which
    // ones go.
    const std::string at = q.text(0), id = q.text(1);
    q.reset();
    return c
        .prepare(
            "DELETE FROM dm_pending WHERE conversation_id = ?1 AND (created_at, id) <= (?2, ?3)")
        .bindAll(m.ConversationID, at, id)
        .run();
  });
}

Result<std::vector<DMPendingMessage>> DMQueries::ListPending(
    const std::string& conversationID) const {
  return db_->read([&](db::Conn& c) -> Result<std::vector<DMPendingMessage>> {
    // Ids break ties within one second; they grow with creation.
    db::Stmt q = c.prepare(
        "SELECT p.id, p.conversation_id, p.sender_id, p.encrypted_content, p.created_at, "
        "u.id, u.username, u.display_name, u.public_key, u.avatar_url "
        "FROM dm_pending p JOIN users u ON u.id = p.sender_id "
        "WHERE p.conversation_id = ? ORDER BY p.created_at, p.id");
    // The inner join on users leaves out a message whose sender has no user record. Columns 0 to 4
    // belong to the message and 5 to 9 to its author; the reads below depend on that order.
    q.bind(1, conversationID);
    std::vector<DMPendingMessage> out;
    while (q.next()) {
      DMPendingMessage m;
      m.ID = q.text(0);
      m.ConversationID = q.text(1);
      m.SenderID = q.text(2);
      m.EncryptedContent = q.text(3);
      auto created = parseDBTime(q.textView(4));
      if (!created) return Error{"dm_pending.created_at is not a time: " + q.text(4)};
      m.CreatedAt = *created;
      User author;
      author.ID = q.text(5);
      author.Username = q.text(6);
      author.DisplayName = q.text(7);
      author.PublicKey = q.text(8);
      author.AvatarURL = q.text(9);
      m.Author = std::move(author);
      out.push_back(std::move(m));
    }
    if (!q.status()) return q.status().error();
    return out;
  });
}

Status DMQueries::DeletePending(const std::string& conversationID, const std::string& recipientID,
                                const std::vector<std::string>& ids) const {
  // Nothing to delete, so no write is started.
  if (ids.empty()) return {};
  // The identifiers travel as one JSON array parameter: one statement for any
  // number of them, with no limit on bound variables.
  std::string list;
  JsonWriter w(list);
  writeJson(w, ids);
  // With users A and B, a call for B removes only what A sent. Messages from B stay even if their
  // ids are listed, since they still wait for A.
  return db_->write([&](db::Conn& c) {
    return c
        .prepare(
            "DELETE FROM dm_pending WHERE conversation_id = ? AND sender_id <> ? "
            "AND id IN (SELECT value FROM json_each(?))")
        .bindAll(conversationID, recipientID, list)
        .run();
  });
}

Status DMQueries::DeleteConversation(const std::string& conversationID) const {
  // Rows that name the conversation go before the conversation itself, so no step leaves them
  // pointing at a missing one. The first failure ends the loop and the transaction with it.
  return db_->tx([&](db::Conn& c) -> Status {
    for (const char* sql : {"DELETE FROM dm_pending WHERE conversation_id = ?",
                            "DELETE FROM dm_participants WHERE conversation_id = ?",
                            "DELETE FROM dm_conversations WHERE id = ?"}) {
      if (Status s = c.prepare(sql).bindAll(conversationID).run(); !s) return s;
    }
    return {};
  });
}

Result<int64_t> DMQueries::CleanupOldPending(int days) const {
  // For 30 days the modifier is "-30 days", and a row from exactly that second is kept because the
  // comparison is strict. The count is read inside the same write, before another statement can
  // replace it.
  return db_->write([&](db::Conn& c) -> Result<int64_t> {
    // Both sides are UTC seconds-form text, so text order is time order.
    auto st = c.prepare("DELETE FROM dm_pending WHERE created_at < datetime('now', ?)")
                  .bind(1, fmt::format("-{} days", days))
                  .run();
    if (!st) return st.error();
    return c.changes();
  });
}

}  // namespace zerv
