// Login by public key: challenge, signed answer, token refresh and logout.
#include <boost/describe.hpp>
#include <boost/json/string.hpp>

#include "auth/challenge.h"
#include "auth/jwt.h"
#include "auth/middleware.h"
#include "auth/refresh.h"
#include "database/uuid.h"
#include "handlers/deps.h"
#include "util/log.h"
#include "util/response.h"
#include "util/validate.h"
#include "ws/events.h"
#include "ws/hub.h"

namespace zerv {

namespace {

// The username matters only for a key that has no user yet; for a known key Challenge ignores it.
struct challengeRequest {
  std::string public_key;
  std::string username;
};
BOOST_DESCRIBE_STRUCT(challengeRequest, (), (public_key, username))

struct verifyRequest {
  std::string public_key;
  // Compared as text with the stored nonce before it is decoded, so the client has to send it back
  // exactly as received, including the case of its hex digits.
  std::string nonce;
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(verifyRequest, (), (public_key, nonce, signature))

struct refreshRequest {
  std::string refresh_token;
};
BOOST_DESCRIBE_STRUCT(refreshRequest, (), (refresh_token))

struct authResponse {
  std::string AccessToken;
  std::string RefreshToken;
  User UserRecord;
};
// The JSON keys are spelled out by hand and differ from the field names, so renaming a field
// leaves the answer as it is.
void writeJson(JsonWriter& w, const authResponse& a) {
  w.beginObject()
      .member("access_token", a.AccessToken)
      .member("refresh_token", a.RefreshToken)
      .member("user", a.UserRecord)
      .endObject();
}

// Rounds half away from zero, like the duration texts clients are shown elsewhere.
std::chrono::nanoseconds roundToSecond(std::chrono::nanoseconds d) {
  constexpr int64_t kSec = 1'000'000'000;
  int64_t q = d.count() / kSec;
  int64_t r = d.count() % kSec;
  // In C++ the remainder takes the sign of the dividend: -1.5 s gives q = -1 and r = -500,000,000.
  // Dropping the sign lets one test serve both directions.
  if (r < 0) r = -r;
  // Moves q away from zero from the half second on: 1.5 s gives q = 1, r = 500,000,000 and ends as
  // 2 s, -1.5 s ends as -2 s, and 1.4 s stays at 1 s.
  if (r * 2 >= kSec) q += d.count() < 0 ? -1 : 1;
  return std::chrono::nanoseconds(q * kSec);
}

// Verify steps 14-17 and refresh step 7: a new access token, a new refresh
// token whose hash is stored, and the answer.
Response issueTokens(Deps& d, const User& user) {
  if (!d.JWTService) return util::Error(500, "failed to generate token");
  auto access = d.JWTService->Generate(user.ID, user.Username, user.IsOwner);
  if (!access) return util::Error(500, "failed to generate token");
  auto refresh = auth::GenerateRefreshToken();
  if (!refresh) return util::Error(500, "failed to generate refresh token");
  RefreshToken row;
  row.ID = newUUID();
  row.UserID = user.ID;
  // Only the hash goes into the row; the token itself leaves in the answer below. Refresh hashes
  // what the client sends and looks that up, so both sides must use the same hash.
  row.TokenHash = refresh->hash;
  // Counted from now, so each successful refresh starts a full new period rather than continuing
  // the old one.
  row.ExpiresAt = Time::now().add(d.RefreshTTL);
  // The client holds a working access token either way; a lost row only
  // means the next refresh fails and the client logs in again.
  (void)d.RefreshTokens.Create(row);
  return util::JSON(200, authResponse{std::move(*access), std::move(refresh->token), user});
}

}  // namespace

// First half of the login: decides whether the key may log in or register, then stores a nonce
// that Verify expects back signed. No user is created here.
Response Deps::Challenge(Request& r) {
  challengeRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.public_key.empty()) return util::Error(400, "public_key is required");
  // 64 hex digits decode to 32 bytes. Text that is not hex and text of another length, such as 62
  // digits giving 31 bytes, are refused alike.
  auto keyBytes = auth::DecodeHex(req.public_key);
  if (!keyBytes || keyBytes->size() != 32)
    return util::Error(400, "invalid public key (expected 64 hex chars)");
  const std::string ip = util::GetClientIP(r);

  // Both stay empty for a key that already has a user. Verify takes an empty stored name to mean
  // that no registration was asked for.
  std::string registerName;
  std::string invitedBy;
  // Only an unknown key passes through the registration checks below; the ban checks for existing
  // users are made in Verify.
  if (!Users.GetByPublicKey(req.public_key)) {
    if (req.username.empty()) return util::Error(404, "unknown key, provide username to register");
    if (IPBans.IsBanned(ip)) return util::Error(403, "your IP address is banned from this server");
    if (auto msg = util::ValidateUsername(req.username); !msg.empty()) return util::Error(400, msg);
    if (!OpenReg.load()) {
      auto count = Users.Count();
      if (!count) return util::Error(500, "database error");
      // With no users yet, an invite is not needed even while registration is closed; otherwise
      // nobody could become the first user, whom Verify makes the owner.
      if (*count > 0) {
        const std::string code = r.queryValue("invite");
        if (code.empty()) return util::Error(400, "invite code required");
        // Check and count the use in one transaction, so that concurrent
        // challenges cannot spend the same last use twice.
        std::string refusal;
        // Tells a completed check from a transaction body that never ran: in the latter case
        // refusal is empty too, and the request must still be refused.
        bool accepted = false;
        (void)DB->tx([&](db::Conn&) -> Status {
          // The first matching reason wins. An invite without ExpiresAt does not expire, and
          // MaxUses of 0 sets no limit; with MaxUses 5, Uses 4 passes and Uses 5 is refused.
          auto inv = Invites.GetByCode(code);
          if (!inv)
            refusal = "invalid invite code";
          else if (inv->ExpiresAt && *inv->ExpiresAt < Time::now())
            refusal = "invite code expired";
          else if (inv->MaxUses > 0 && inv->Uses >= inv->MaxUses)
            refusal = "invite code fully used";
          // Leaves before the use is counted, so a refused code does not lose one.
          if (!refusal.empty()) return Error{refusal};
          (void)Invites.IncrementUses(inv->ID);
          accepted = true;
          invitedBy = inv->CreatorID;
          return {};
        });
        if (!refusal.empty()) return util::Error(400, refusal);
        if (!accepted) return util::Error(400, "invalid invite code");
      }
    }
    registerName = req.username;
  }

  auto nonce = auth::GenerateNonce();
  if (!nonce) return util::Error(500, "failed to generate nonce");
  const Time expires = Time::now().add(ChallengeTTL);
  // The name and the inviter are stored beside the nonce, because the verify request carries
  // neither and Verify has to take them from here.
  if (!AuthChallenges.Create(req.public_key, *nonce, expires, registerName, invitedBy))
    return util::Error(500, "failed to store challenge");

  std::string out;
  JsonWriter w(out);
  w.beginObject().member("nonce", *nonce).endObject();
  return util::RawJSON(200, std::move(out));
}

namespace {

// The outcome of the request's signature, checked ahead of the handler.
struct CheckedSignature {
  bool valid = false;
};

}  // namespace

// The signature depends on the request alone: it is checked on the workers
// before the handler runs in a write batch, so that the batch's thread does
// not spend its time on it.
void Deps::PrepareVerify(Request& r) {
  verifyRequest req;
  if (!DecodeJSON(r.body, req)) return;
  auto key = auth::DecodeHex(req.public_key);
  auto nonce = auth::DecodeHex(req.nonce);
  auto sig = auth::DecodeHex(req.signature);
  if (!key || !nonce || !sig) return;
  const bool valid = auth::VerifySignature(*key, *nonce, *sig);
  r.prepared = CheckedSignature{valid};
}

Response Deps::Verify(Request& r) {
  verifyRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.public_key.empty() || req.nonce.empty() || req.signature.empty())
    return util::Error(400, "public_key, nonce and signature are required");

  // Read and delete in one transaction: a challenge is answered once, even
  // by two answers racing each other.
  std::optional<AuthChallenge> ch;
  (void)DB->tx([&](db::Conn&) -> Status {
    auto got = AuthChallenges.GetByPublicKey(req.public_key);
    if (!got) return got.status();
    ch = std::move(*got);
    (void)AuthChallenges.Delete(req.public_key);
    return {};
  });
  if (!ch) return util::Error(401, "no pending challenge");
  if (ch->ExpiresAt < Time::now()) return util::Error(401, "challenge expired");
  if (req.nonce != ch->Nonce) return util::Error(401, "nonce mismatch");

  auto keyBytes = auth::DecodeHex(req.public_key);
  if (!keyBytes) return util::Error(400, "invalid public key encoding");
  auto sigBytes = auth::DecodeHex(req.signature);
  if (!sigBytes) return util::Error(400, "invalid signature encoding");
  auto nonceBytes = auth::DecodeHex(req.nonce);
  if (!nonceBytes) return util::Error(400, "invalid nonce encoding");
  // Checked ahead from the same body; without that, checked here.
  const auto* checked = std::any_cast<CheckedSignature>(&r.prepared);
  const bool valid =
      checked ? checked->valid : auth::VerifySignature(*keyBytes, *nonceBytes, *sigBytes);
  if (!valid) return util::Error(401, "invalid signature");

  const std::string ip = util::GetClientIP(r);
  User user;
  if (auto found = Users.GetByPublicKey(req.public_key)) {
    user = std::move(*found);
  } else {
    if (ch->Username.empty()) return util::Error(401, "unknown key");
    User nu;
    nu.ID = newUUID();
    nu.Username = ch->Username;
    nu.DisplayName = ch->Username;
    nu.PublicKey = req.public_key;
    nu.LastIP = ip;
    nu.InvitedBy = ch->InvitedBy;
    // Count and insert under one write transaction: the writer is
    // serialised, so two first registrations cannot both see zero users.
    bool counted = false;
    Status st = DB->tx([&](db::Conn&) -> Status {
      auto n = Users.Count();
      if (!n) return n.status();
      counted = true;
      nu.IsOwner = *n == 0;
      return Users.Create(nu);
    });
    if (!st) {
      if (!counted) return util::Error(500, "database error");
      return util::Error(409, "username or public key already taken");
    }
    (void)Roles.AssignToUser(nu.ID, "everyone");
    // The record carries the row's own creation time.
    if (auto stored = Users.GetByID(nu.ID)) {
      user = std::move(*stored);
    } else {
      nu.CreatedAt = Time{Time::now().sec, 0};
      user = nu;
    }
    publishSoon(ws::NewEvent("member.join", user));
    logAudit(user.ID, "member.join", "user", user.ID,
             AuditDetails{{"username", boost::json::string(user.Username)}});
  }

  if (Bans.IsBanned(user.ID)) return util::Error(403, "you are banned from this server");
  if (IPBans.IsBanned(ip)) return util::Error(403, "your IP address is banned from this server");
  // A returning user mostly comes from the address on record: no write then
  // (each write also empties the read memos every request relies on).
  if (user.LastIP != ip) {
    (void)Users.UpdateLastIP(user.ID, ip);
    user.LastIP = ip;
  }
  if (auto t = Timeouts.GetActive(user.ID)) {
    auto left = roundToSecond(t->ExpiresAt.sub(Time::now()));
    return util::Error(403, "you are timed out (" + formatGoDuration(left) + " remaining)");
  }
  return issueTokens(*this, user);
}

Response Deps::Refresh(Request& r) {
  refreshRequest req;
  if (!DecodeJSON(r.body, req)) return util::Error(400, "invalid request body");
  if (req.refresh_token.empty()) return util::Error(401, "no refresh token");

  // Look up and delete together, so a token is spent once even when two
  // refreshes race. An expired row is deleted as well.
  std::optional<RefreshToken> row;
  (void)DB->tx([&](db::Conn&) -> Status {
    auto got = RefreshTokens.GetByHash(auth::HashToken(req.refresh_token));
    if (!got) return got.status();
    // The row is moved out of got, so the delete below has to take the ID from row.
    row = std::move(*got);
    (void)RefreshTokens.Delete(row->ID);
    return {};
  });
  if (!row) return util::Error(401, "invalid refresh token");
  if (row->ExpiresAt < Time::now()) return util::Error(401, "refresh token expired");

  // The user is read afresh, so the new access token carries the present name and owner flag, not
  // those from the last login.
  auto user = Users.GetByID(row->UserID);
  if (!user) return util::Error(500, "user not found");
  return issueTokens(*this, *user);
}

void Deps::endAccessTokens(const std::string& userID) {
  if (!JWTService) return;
  const Time at = JWTService->EndTokens(userID);
  if (auto st = TokenCutoffs.Raise(userID, at); !st)
    logf("WARNING: storing the end of a user's access tokens failed: {}", st.message());
}

// Logout ends every session of the caller: the refresh tokens, the access
// tokens issued so far (not only when they expire) and the connections.
Response Deps::Logout(Request& r) {
  if (const ContextUser* caller = auth::GetUser(r)) {
    (void)RefreshTokens.DeleteByUserID(caller->ID);
    endAccessTokens(caller->ID);
    if (Hub) Hub->DisconnectUser(caller->ID);
  }
  return util::OK();
}

}  // namespace zerv
