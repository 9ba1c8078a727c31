// The database file's layout. Tables that exist are left as they are; there is no migration.
#include <array>

#include "storage/db.hpp"

namespace vovere::storage {

namespace {

constexpr std::array<std::string_view, 35> kSchema = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE IF NOT EXISTS identities (id BLOB PRIMARY KEY, public_key BLOB NOT NULL, "
    "display_name TEXT, metadata TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS hubs (id BLOB PRIMARY KEY, name TEXT NOT NULL, description TEXT, "
    "creator BLOB NOT NULL, created_at INTEGER NOT NULL, metadata TEXT)",
    "CREATE TABLE IF NOT EXISTS channels (id BLOB PRIMARY KEY, hub_id BLOB NOT NULL, name TEXT NOT "
    "NULL, topic TEXT, channel_type INTEGER NOT NULL, position INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_channels_hub_id ON channels (hub_id)",
    "CREATE TABLE IF NOT EXISTS members (hub_id BLOB NOT NULL, identity_id BLOB NOT NULL, "
    "joined_at INTEGER NOT NULL, role_ids TEXT, PRIMARY KEY (hub_id, identity_id))",
    "CREATE TABLE IF NOT EXISTS events (id BLOB PRIMARY KEY, hub_id BLOB, author BLOB NOT NULL, "
    "event_type INTEGER NOT NULL, logical_time INTEGER NOT NULL, parent_refs BLOB, body BLOB, "
    "body_hash BLOB, signature BLOB, received_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_events_hub_id ON events (hub_id)",
    "CREATE INDEX IF NOT EXISTS idx_events_hub_time ON events (hub_id, logical_time)",
    "CREATE TABLE IF NOT EXISTS messages (id BLOB PRIMARY KEY, channel_id BLOB NOT NULL, sender "
    "BLOB NOT NULL, content BLOB, timestamp INTEGER NOT NULL, edit_of BLOB, attachment_refs TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_messages_channel_id ON messages (channel_id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_channel_ts ON messages (channel_id, timestamp)",
    "CREATE TABLE IF NOT EXISTS channel_archive_messages (id BLOB PRIMARY KEY, hub_id BLOB NOT "
    "NULL, channel_id BLOB NOT NULL, sender BLOB NOT NULL, sender_label TEXT NOT NULL, content "
    "BLOB NOT NULL, timestamp INTEGER NOT NULL, edited INTEGER NOT NULL DEFAULT 0, deleted INTEGER "
    "NOT NULL DEFAULT 0, reactions BLOB NOT NULL, receipts BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_channel_archive_channel_ts ON channel_archive_messages "
    "(hub_id, channel_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_channel_archive_hub_ts ON channel_archive_messages (hub_id, "
    "timestamp)",
    "CREATE TABLE IF NOT EXISTS channel_archive_terms (message_id BLOB NOT NULL, hub_id BLOB NOT "
    "NULL, channel_id BLOB NOT NULL, term_hash BLOB NOT NULL, PRIMARY KEY (message_id, "
    "term_hash))",
    "CREATE INDEX IF NOT EXISTS idx_channel_archive_terms_hash ON channel_archive_terms "
    "(term_hash)",
    "CREATE INDEX IF NOT EXISTS idx_channel_archive_terms_hash_channel ON channel_archive_terms "
    "(term_hash, channel_id)",
    "CREATE INDEX IF NOT EXISTS idx_channel_archive_terms_hash_hub ON channel_archive_terms "
    "(term_hash, hub_id)",
    "CREATE TABLE IF NOT EXISTS direct_messages (id BLOB PRIMARY KEY, peer_id BLOB NOT NULL, "
    "sender BLOB NOT NULL, content BLOB NOT NULL, timestamp INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_direct_messages_peer_ts ON direct_messages (peer_id, "
    "timestamp)",
    "CREATE TABLE IF NOT EXISTS direct_calls (id BLOB PRIMARY KEY, peer_id BLOB NOT NULL, "
    "started_at INTEGER NOT NULL, details BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_direct_calls_peer_started ON direct_calls (peer_id, "
    "started_at)",
    "CREATE TABLE IF NOT EXISTS file_transfers (id BLOB PRIMARY KEY, timestamp INTEGER NOT NULL, "
    "details BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_file_transfers_timestamp ON file_transfers (timestamp)",
    "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, updated_at INTEGER NOT NULL, "
    "value BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS peers (id BLOB PRIMARY KEY, addresses TEXT, last_seen INTEGER NOT "
    "NULL, score REAL NOT NULL DEFAULT 0.0, capabilities INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS blobs (hash BLOB PRIMARY KEY, size INTEGER NOT NULL, chunk_count "
    "INTEGER NOT NULL, created_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS hub_frontiers (hub_id BLOB NOT NULL, event_id BLOB NOT NULL, "
    "PRIMARY KEY (hub_id, event_id))",
    "CREATE TABLE IF NOT EXISTS roles (id BLOB PRIMARY KEY, hub_id BLOB NOT NULL, name TEXT NOT "
    "NULL, permissions BLOB, position INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_roles_hub_id ON roles (hub_id)",
    "CREATE TABLE IF NOT EXISTS bans (hub_id BLOB NOT NULL, identity_id BLOB NOT NULL, banned_by "
    "BLOB NOT NULL, reason TEXT, banned_at INTEGER NOT NULL, PRIMARY KEY (hub_id, identity_id))",
    "CREATE TABLE IF NOT EXISTS invites (id BLOB PRIMARY KEY, hub_id BLOB NOT NULL, creator BLOB "
    "NOT NULL, max_uses INTEGER, uses INTEGER NOT NULL DEFAULT 0, expires_at INTEGER, created_at "
    "INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_invites_hub_id ON invites (hub_id)",
};

}  // namespace

// open_database runs these on every open, so each entry has to be repeatable; IF NOT EXISTS makes
// the CREATE statements so. It compares names only: a column added to a CREATE TABLE text reaches
// new files, but an existing table keeps its old columns, and queries that name the new one fail
// there. An index on such a column would even stop an older file from opening, because creating it
// fails with an unknown column. A new table or an index on existing columns can simply be added.
std::span<const std::string_view> schema_statements() {
  // The span points straight into the constant array, which lives as long as the program, so
  // callers may keep it and nothing is copied. Each entry must hold a single statement, because
  // Database::prepare refuses further SQL behind the first one.
  return kSchema;
}

}  // namespace vovere::storage
