/*
 * Brings a database, new or old, to the table layout the queries expect, then gives an empty one
 * its first role and channel. Migrate runs the kSchema script, tries the kAlterations one by one,
 * creates and fills member_uploads, and ends with the indices that need altered columns.
 * SeedDefaults inserts into the tables Migrate makes, so it has to come second. Both can be
 * repeated on a database that is already up to date. A failure in kSchema or in the member_uploads
 * step ends Migrate with an error, while the results of its other statements are dropped.
 */
#include "database/schema.h"

#include "database/database.h"
#include "database/uuid.h"

namespace zerv::db {

// Each statement is guarded by IF NOT EXISTS, so the script can run again, but a table that
// already exists is left as it is: a column added to a CREATE TABLE here reaches existing
// databases only through an entry in kAlterations. The ON DELETE actions work only on connections
// with SQLite's foreign key enforcement on. They touch rows, not stored files: deleting a message
// removes its attachments rows, which is why a history trim reads each filepath first. Deleting a
// storage folder takes its subfolders along but keeps the files' rows, with folder_id set to null.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL DEFAULT '',
    public_key TEXT NOT NULL UNIQUE,
    is_owner INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS auth_challenges (
    public_key TEXT PRIMARY KEY,
    nonce TEXT NOT NULL,
    expires_at DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS roles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    permissions INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS user_roles (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, role_id)
);

CREATE TABLE IF NOT EXISTS channel_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#555555',
    position INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS channels (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    topic TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    category_id TEXT REFERENCES channel_categories(id) ON DELETE SET NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    content TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME
);

CREATE INDEX IF NOT EXISTS idx_messages_channel_created ON messages(channel_id, created_at);

CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    filepath TEXT NOT NULL,
    filename TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS invites (
    id TEXT PRIMARY KEY,
    code TEXT NOT NULL UNIQUE,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    max_uses INTEGER NOT NULL DEFAULT 0,
    uses INTEGER NOT NULL DEFAULT 0,
    expires_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS bans (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    reason TEXT NOT NULL DEFAULT '',
    banned_by TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_bans_user ON bans(user_id);

CREATE TABLE IF NOT EXISTS timeouts (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    reason TEXT NOT NULL DEFAULT '',
    issued_by TEXT NOT NULL REFERENCES users(id),
    expires_at DATETIME NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_timeouts_user ON timeouts(user_id);

CREATE TABLE IF NOT EXISTS refresh_tokens (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    token_hash TEXT NOT NULL UNIQUE,
    expires_at DATETIME NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_refresh_tokens_user ON refresh_tokens(user_id);

CREATE TABLE IF NOT EXISTS dm_conversations (
    id TEXT PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS dm_participants (
    conversation_id TEXT NOT NULL REFERENCES dm_conversations(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    PRIMARY KEY (conversation_id, user_id)
);

CREATE TABLE IF NOT EXISTS dm_pending (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES dm_conversations(id) ON DELETE CASCADE,
    sender_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    encrypted_content TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_dm_pending_conv ON dm_pending(conversation_id);

CREATE TABLE IF NOT EXISTS friends (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    friend_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (user_id, friend_id)
);

CREATE TABLE IF NOT EXISTS server_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS friend_requests (
    id TEXT PRIMARY KEY,
    from_user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    to_user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_friend_requests_pair ON friend_requests(from_user_id, to_user_id);

CREATE TABLE IF NOT EXISTS blocks (
    blocker_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    blocked_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (blocker_id, blocked_id)
);

CREATE TABLE IF NOT EXISTS groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS group_members (
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    joined_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (group_id, user_id)
);

CREATE TABLE IF NOT EXISTS group_invites (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    code TEXT NOT NULL UNIQUE,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    max_uses INTEGER NOT NULL DEFAULT 0,
    uses INTEGER NOT NULL DEFAULT 0,
    expires_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS emojis (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    filepath TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploader_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS banned_ips (
    ip TEXT PRIMARY KEY,
    reason TEXT NOT NULL DEFAULT '',
    banned_by TEXT NOT NULL,
    related_user_id TEXT NOT NULL DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS reactions (
    message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    emoji TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (message_id, user_id, emoji)
);

CREATE INDEX IF NOT EXISTS idx_reactions_message ON reactions(message_id);

CREATE TABLE IF NOT EXISTS lan_parties (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    active INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS lan_party_members (
    id TEXT PRIMARY KEY,
    party_id TEXT NOT NULL REFERENCES lan_parties(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    assigned_ip TEXT NOT NULL,
    joined_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (party_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_lan_party_members_party ON lan_party_members(party_id);

CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    token TEXT NOT NULL UNIQUE,
    avatar_url TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS storage_folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES storage_folders(id) ON DELETE CASCADE,
    creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS storage_files (
    id TEXT PRIMARY KEY,
    folder_id TEXT REFERENCES storage_folders(id) ON DELETE SET NULL,
    name TEXT NOT NULL,
    filepath TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    size INTEGER NOT NULL,
    uploader_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    action TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL DEFAULT '',
    details TEXT NOT NULL DEFAULT '{}',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_audit_log_user_created ON audit_log(user_id, created_at);
CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log(created_at);

CREATE TABLE IF NOT EXISTS shared_directories (
    id TEXT PRIMARY KEY,
    owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    path_hash TEXT NOT NULL,
    display_name TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (owner_id, path_hash)
);

CREATE TABLE IF NOT EXISTS share_permissions (
    id TEXT PRIMARY KEY,
    directory_id TEXT NOT NULL REFERENCES shared_directories(id) ON DELETE CASCADE,
    grantee_id TEXT,
    can_read INTEGER NOT NULL DEFAULT 0,
    can_write INTEGER NOT NULL DEFAULT 0,
    can_delete INTEGER NOT NULL DEFAULT 0,
    is_blocked INTEGER NOT NULL DEFAULT 0,
    granted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (directory_id, grantee_id)
);

CREATE TABLE IF NOT EXISTS shared_file_cache (
    id TEXT PRIMARY KEY,
    directory_id TEXT NOT NULL REFERENCES shared_directories(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    is_dir INTEGER NOT NULL DEFAULT 0,
    file_hash TEXT NOT NULL DEFAULT '',
    modified_at DATETIME,
    cached_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_shared_file_cache_dir ON shared_file_cache(directory_id);
CREATE INDEX IF NOT EXISTS idx_shared_file_cache_dir_path ON shared_file_cache(directory_id, relative_path);

CREATE TABLE IF NOT EXISTS game_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'stopped',
    container_id TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    error_msg TEXT NOT NULL DEFAULT ''
);

-- The instant (Unix nanoseconds) before which a user's access tokens are
-- refused: raised at logout and timeout.
CREATE TABLE IF NOT EXISTS token_cutoffs (
    user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    not_before INTEGER NOT NULL
);

-- History pages walk (created_at, id) inside one channel without sorting.
CREATE INDEX IF NOT EXISTS idx_messages_channel_created_id ON messages(channel_id, created_at, id);
-- Attachment lookups by message, and the cascade when a message goes.
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
-- Storage: the oldest attachments across channels and the gallery walk
-- messages by (created_at, id); file removal asks whether any row still names
-- a stored file; folder deletion finds children and files by their folder.
CREATE INDEX IF NOT EXISTS idx_messages_created_id ON messages(created_at, id);
CREATE INDEX IF NOT EXISTS idx_messages_user_created_id ON messages(user_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_attachments_filepath ON attachments(filepath);
CREATE INDEX IF NOT EXISTS idx_storage_files_filepath ON storage_files(filepath);
CREATE INDEX IF NOT EXISTS idx_storage_files_folder ON storage_files(folder_id);
CREATE INDEX IF NOT EXISTS idx_storage_folders_parent ON storage_folders(parent_id);
-- Lookups by member: a member's conversations and groups, and the cascades
-- when a user goes, which find the rows naming them as friend or as blocked.
CREATE INDEX IF NOT EXISTS idx_dm_participants_user ON dm_participants(user_id);
CREATE INDEX IF NOT EXISTS idx_group_members_user ON group_members(user_id);
CREATE INDEX IF NOT EXISTS idx_friends_friend ON friends(friend_id);
CREATE INDEX IF NOT EXISTS idx_blocks_blocked ON blocks(blocked_id);
-- A member's emoji, summed for the upload quota before each upload.
CREATE INDEX IF NOT EXISTS idx_emojis_uploader ON emojis(uploader_id);
-- A conversation's waiting messages oldest first, and the oldest beyond its
-- bound, without sorting; a group's invites, counted before each new one.
CREATE INDEX IF NOT EXISTS idx_dm_pending_conv_created_id ON dm_pending(conversation_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_group_invites_group ON group_invites(group_id, created_at, id);
)sql";

namespace {

// Applied in this order on each Migrate, with no record of which ones have run. An entry therefore
// has to fail or change nothing when repeated, as adding an existing column or dropping a missing
// one does; an UPDATE here would run again each time, and an ADD and a DROP of the same column
// would wipe its data on every run. SQLite wants a non-null default for an added NOT NULL column,
// and a null default for an added REFERENCES column while foreign keys are enforced. Added columns
// go to the end of the table, so column order differs between databases and queries should name
// their columns.
constexpr std::string_view kAlterations[] = {
    "ALTER TABLE channels ADD COLUMN type TEXT NOT NULL DEFAULT 'text'",
    "ALTER TABLE channels ADD COLUMN category_id TEXT REFERENCES channel_categories(id) ON DELETE "
    "SET NULL",
    "ALTER TABLE users ADD COLUMN avatar_url TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN reply_to_id TEXT REFERENCES messages(id) ON DELETE SET NULL",
    "ALTER TABLE users ADD COLUMN last_ip TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE users ADD COLUMN invited_by TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN pinned_by TEXT",
    "ALTER TABLE messages ADD COLUMN is_hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN hidden_by TEXT",
    "ALTER TABLE messages ADD COLUMN hidden_by_position INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE lan_parties DROP COLUMN server_private_key",
    "ALTER TABLE lan_parties DROP COLUMN server_public_key",
    "ALTER TABLE lan_parties DROP COLUMN subnet",
    "ALTER TABLE lan_parties DROP COLUMN next_ip",
    "ALTER TABLE shared_directories ADD COLUMN max_file_size_mb INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE shared_directories ADD COLUMN storage_quota_mb INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE shared_directories ADD COLUMN max_files_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE shared_directories ADD COLUMN expires_at DATETIME",
    "ALTER TABLE auth_challenges ADD COLUMN username TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE auth_challenges ADD COLUMN invited_by TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE game_servers DROP COLUMN def_id",
    "ALTER TABLE game_servers DROP COLUMN env",
    "ALTER TABLE game_servers DROP COLUMN host_port",
    "ALTER TABLE game_servers DROP COLUMN memory_mb",
};

// Who wrote which file of the uploads directory (the per-member quota). A
// database from before it gets its rows once, when the table is made: from
// the stored files, then from the attachments (by the author of a message
// that names the file; pictures are counted from their own tables).
Status migrateMemberUploads(Conn& c) {
  // This has to be asked before the CREATE below, which succeeds alike whether it makes the table
  // or finds it. For the same reason member_uploads is not part of kSchema: that script runs
  // earlier, so the table would already be there at this point and the backfill would never
  // happen.
  Stmt exists = c.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'member_uploads'");
  // COUNT(*) gives one row even when nothing matches, 0 in that case, so a missing row here comes
  // from a query that failed and its status is passed on.
  if (!exists.next()) return exists.status();
  const bool had = exists.i64(0) != 0;
  // Table and index go in one script, and both are guarded, so an existing table still gets its
  // index if that is absent. With filename as the primary key, a stored file is counted for one
  // member only, and the cascade drops a member's rows together with the member.
  if (Status s =
          c.exec("CREATE TABLE IF NOT EXISTS member_uploads (\n"
                 "    filename TEXT PRIMARY KEY,\n"
                 "    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,\n"
                 "    size INTEGER NOT NULL,\n"
                 "    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
                 ");\n"
                 "CREATE INDEX IF NOT EXISTS idx_member_uploads_user ON member_uploads(user_id);");
      !s.ok())
    return s;
  // The table's existence is the only mark that the backfill is done; its rows are not looked at,
  // so a table that has become empty stays empty. Filling it again on later runs would bring back
  // rows removed since, for as long as storage_files or attachments still name the file.
  if (had) return {};
  // Stored files go first because the first row for a filename wins: OR IGNORE skips any later one
  // with the same primary key. A file that is both in storage_files and attached to a message is
  // thus counted for its uploader, not for the message's author.
  if (Status s = c.exec("INSERT OR IGNORE INTO member_uploads (filename, user_id, size) "
                        "SELECT filepath, uploader_id, size FROM storage_files");
      !s.ok())
    return s;
  // Several messages can name one file, so the rows are grouped by path. In SQLite a plain column
  // beside a single MAX() comes from the row holding the maximum: if one member's message lists
  // the file with size 10 and another's with 12, the second member gets the row, with 12. The join
  // to users adds no column but leaves out messages whose author is gone, whose user_id would
  // break the foreign key. An underscore is a wildcard in LIKE, hence the escape: avatar_1.png is
  // left out, while avatars.png is still counted.
  return c.exec(
      "INSERT OR IGNORE INTO member_uploads (filename, user_id, size) "
      "SELECT a.filepath, m.user_id, MAX(a.size) FROM attachments a JOIN messages m ON m.id = "
      "a.message_id JOIN users u ON u.id = m.user_id WHERE a.filepath NOT LIKE 'avatar!_%' "
      "ESCAPE '!' AND a.filepath NOT LIKE 'emoji!_%' ESCAPE '!' AND a.filepath NOT LIKE "
      "'server!_icon%' ESCAPE '!' GROUP BY a.filepath");
}

}  // namespace

// The span points into a constant array that lives as long as the program, so callers may keep it.
// Its order is the one Migrate uses.
std::span<const std::string_view> alterations() {
  return kAlterations;
}

// The order of the steps matters: the alterations need the tables of kSchema, the backfill reads
// four of those tables, and the late indices need columns that the alterations add. On an
// up-to-date database a further run finds the tables and indices in place and leaves the stored
// rows alone.
Status DB::Migrate() {
  return write([](Conn& c) -> Status {
    // Direct messages used to be stored whole; only pending ciphertext is kept now.
    (void)c.exec("DROP TABLE IF EXISTS dm_messages");
    (void)c.exec("DROP INDEX IF EXISTS idx_dm_messages_conv_created");
    // On an empty database this makes the tables that the following steps work on. An index on a
    // column that only kAlterations adds must not go into the script: on a new database the column
    // would not exist yet, the script would fail, and the migration would end here. That is why
    // the index on messages(reply_to_id) is created further down.
    if (Status s = c.exec(kSchema); !s.ok()) return s;
    // Failures are expected, so the results are dropped. On a new database channels.type is added,
    // but category_id fails as a duplicate because kSchema already has it, and the DROP entries
    // fail because their columns were never made. On the next run the ADD entries fail as well.
    // Each entry is executed separately, since within one script the first error would keep the
    // rest from running.
    for (std::string_view sql : kAlterations) (void)c.exec(sql);
    // Unlike the alterations this step is not expected to fail, so its error is returned. On a new
    // database the tables it copies from are still empty and the backfill inserts nothing.
    if (Status s = migrateMemberUploads(c); !s.ok()) return s;
    // Indices on columns that only exist after the alterations: without them
    // every message delete scans the table to null its replies, and
    // per-author moderation scans it too.
    (void)c.exec("CREATE INDEX IF NOT EXISTS idx_messages_reply_to ON messages(reply_to_id)");
    (void)c.exec("CREATE INDEX IF NOT EXISTS idx_messages_user ON messages(user_id)");
    // Shares: at most one everyone-row (no grantee) per share. The unique pair
    // (directory_id, grantee_id) lets null grantees repeat, so a partial index
    // covers them; of repeats left by older versions the latest written stays.
    (void)c.exec(
        "DELETE FROM share_permissions WHERE grantee_id IS NULL AND rowid NOT IN (SELECT "
        "MAX(rowid) FROM share_permissions WHERE grantee_id IS NULL GROUP BY directory_id)");
    (void)c.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_share_permissions_everyone "
        "ON share_permissions(directory_id) WHERE grantee_id IS NULL");
    // The delete above has to come before the unique index, which cannot be built while a share
    // still has two everyone-rows. If a share has such rows with rowids 4 and 9, MAX(rowid) keeps
    // 9 and row 4 goes; rows with a grantee are not touched by either statement.
    return {};
  });
}

// Roles and channels are checked separately, so a database with three roles and no channel gets
// only the channel. The test is whether the table is empty, not whether the default row is there:
// a deleted default stays deleted while another row remains, and comes back once the table has
// none.
Status DB::SeedDefaults() {
  return write([](Conn& c) -> Status {
    // Expects a statement whose first column is a count. The answer is a Result so that a failed
    // query is not mistaken for an empty table, which would lead to an insert.
    auto isEmpty = [&](std::string_view countSql) -> Result<bool> {
      Stmt q = c.prepare(countSql);
      // Without a row there is no count to return. A failed query passes on its own status; an OK
      // status is replaced by an error, because a Result<bool> made from success would have no
      // value to hold.
      if (!q.next()) return q.status().ok() ? Status(Error{"count returned no row"}) : q.status();
      return q.i64(0) == 0;
    };

    Result<bool> noRoles = isEmpty("SELECT COUNT(*) FROM roles");
    // The value may be read only after this check. Returning here also skips the channel step.
    if (!noRoles.ok()) return noRoles.status();
    if (*noRoles) {
      // The values are bound in the order of the column list. The id is the fixed text "everyone",
      // not a generated one, so it is the same in every database seeded here.
      // RoleQueries::GetHighestPosition takes the lowest number a user holds as the highest rank,
      // so 999 ranks below any role with a smaller position. No user_roles row is written: the
      // role exists, but nobody is assigned to it here.
      Status s =
          c.prepare("INSERT INTO roles (id, name, permissions, position) VALUES (?, ?, ?, ?)")
              .bindAll("everyone", "everyone", 259, 999)
              .run();
      if (!s.ok()) return s;
    }

    // Counted after the role step and independent of its outcome: the channel is added even if
    // roles were already there.
    Result<bool> noChannels = isEmpty("SELECT COUNT(*) FROM channels");
    if (!noChannels.ok()) return noChannels.status();
    if (*noChannels) {
      // This id is generated, so unlike the role's it differs between databases and the channel
      // cannot be looked up by a fixed id. The columns left out take their defaults: type becomes
      // 'text' through the alteration that added it, which is one more reason to migrate first,
      // category_id stays null, and created_at is the current UTC time.
      Status s = c.prepare("INSERT INTO channels (id, name, topic, position) VALUES (?, ?, ?, ?)")
                     .bindAll(newUUID(), "general", "General discussion", 0)
                     .run();
      if (!s.ok()) return s;
    }
    // Success also covers the case where both tables already had rows and nothing was written.
    return {};
  });
}

}  // namespace zerv::db
