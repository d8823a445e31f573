// Direct-message conversations and the ciphertext waiting for offline participants.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "models/models.h"
#include "util/result.h"

namespace zerv {

struct DMConversation {
  std::string ID;
  Time CreatedAt;
};
void writeJson(JsonWriter& w, const DMConversation& c);

struct DMParticipant {
  std::string ConversationID;
  std::string UserID;
  std::string PublicKey;  // as the user's record held it when the conversation began
};
void writeJson(JsonWriter& w, const DMParticipant& p);

// The form of every direct message, stored or relayed.
struct DMPendingMessage {
  std::string ID;
  std::string ConversationID;
  std::string SenderID;
  std::string EncryptedContent;
  Time CreatedAt;
  std::optional<User> Author;  // omitted when absent
};
void writeJson(JsonWriter& w, const DMPendingMessage& m);

class DMQueries {
 public:
  explicit DMQueries(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  // The conversation and one row per participant, all or nothing.
  Status CreateConversation(const DMConversation& conv,
                            const std::vector<DMParticipant>& participants) const;
  // A conversation both users take part in; a not-found error when none.
  Result<DMConversation> FindConversation(const std::string& a, const std::string& b) const;
  // The conversation of the first two participants if they have one (created
  // false), else `conv` with its participants (created true), as one write:
  // of two callers racing for the same pair, the second gets the first's.
  struct FindOrCreateResult {
    DMConversation conv;
    bool created = false;
  };
  Result<FindOrCreateResult> FindOrCreateConversation(
      const DMConversation& conv, const std::vector<DMParticipant>& participants) const;
  // The user's conversations, newest first.
  Result<std::vector<DMConversation>> ListConversations(const std::string& userID) const;
  Result<std::vector<DMParticipant>> GetParticipants(const std::string& conversationID) const;
  // A failed query counts as no.
  bool IsParticipant(const std::string& conversationID, const std::string& userID) const;
  // Most waiting messages one conversation keeps; beyond it the oldest go.
  static constexpr int64_t kMaxPendingPerConversation = 10000;
  // Stores id, conversation, sender and content; created_at comes from the
  // database. In the same write, the conversation's oldest waiting messages
  // beyond `maxKept` are removed.
  Status CreatePending(const DMPendingMessage& m,
                       int64_t maxKept = kMaxPendingPerConversation) const;
  // Every waiting message of the conversation, oldest first, with its sender
  // as author (id, username, display name, public key, avatar).
  Result<std::vector<DMPendingMessage>> ListPending(const std::string& conversationID) const;
  // Deletes, in one statement, those of the given messages of the
  // conversation that the recipient did not send itself.
  Status DeletePending(const std::string& conversationID, const std::string& recipientID,
                       const std::vector<std::string>& ids) const;
  // Waiting messages, participants and the conversation, all or nothing.
  Status DeleteConversation(const std::string& conversationID) const;
  // Deletes waiting messages older than `days` days; returns how many went.
  Result<int64_t> CleanupOldPending(int days) const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace zerv
