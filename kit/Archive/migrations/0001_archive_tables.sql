-- The archive's tables. History only grows: twenty-seven tables are append-only (their
-- guards come in the next migration); archive_meta and conversation_stats may be rewritten.
-- Writers look up before they insert; the unique indexes below are a second line of defence
-- against a duplicate that would make "the latest row" ambiguous, and serve those look-ups.
-- Every append-only table has its own integer key so that VACUUM never renumbers rows.

-- Runs and provenance ------------------------------------------------------------------

CREATE TABLE import_run (
    id INTEGER PRIMARY KEY,
    started_at REAL NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('running', 'completed', 'failed', 'cancelled')),
    backup_path TEXT NOT NULL,
    backup_udid TEXT NOT NULL,
    device_name TEXT,
    product_type TEXT,
    ios_version TEXT,
    backup_date REAL,
    backup_encrypted INTEGER NOT NULL,
    app_version TEXT NOT NULL,
    finished_at REAL,
    report_json TEXT,
    source_message_count INTEGER,
    source_attachment_count INTEGER
);

CREATE TABLE import_source (
    id INTEGER PRIMARY KEY,
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    source TEXT NOT NULL CHECK (source IN ('iphone_backup', 'mac_messages')),
    high_rowid INTEGER,
    high_guid TEXT
);
-- A run reads exactly one source.
CREATE UNIQUE INDEX import_source_by_run ON import_source (import_id);
CREATE INDEX import_source_by_source ON import_source (source, import_id);

CREATE TABLE maintenance_run (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    started_at REAL NOT NULL,
    finished_at REAL NOT NULL,
    examined_count INTEGER NOT NULL,
    appended_count INTEGER NOT NULL,
    still_undecodable_count INTEGER NOT NULL,
    app_version TEXT NOT NULL
);

CREATE TABLE import_problem (
    id INTEGER PRIMARY KEY,
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    stage TEXT NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error')),
    source_table TEXT,
    source_rowid INTEGER,
    guid TEXT,
    reason TEXT NOT NULL
);
CREATE INDEX import_problem_by_run ON import_problem (import_id, severity);

-- People and conversations -------------------------------------------------------------

CREATE TABLE handle (
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL,
    service TEXT NOT NULL,
    country TEXT,
    normalized TEXT,
    first_import_id INTEGER NOT NULL REFERENCES import_run (id)
);
CREATE UNIQUE INDEX handle_by_key ON handle (address, service);
CREATE INDEX handle_by_normalized ON handle (normalized);

CREATE TABLE chat (
    id INTEGER PRIMARY KEY,
    guid TEXT NOT NULL,
    chat_identifier TEXT,
    service TEXT,
    style INTEGER,
    display_name TEXT,
    group_id TEXT,
    first_import_id INTEGER NOT NULL REFERENCES import_run (id)
);
CREATE UNIQUE INDEX chat_by_guid ON chat (guid);
CREATE INDEX chat_by_conversation ON chat (chat_identifier, style);

CREATE TABLE chat_handle (
    id INTEGER PRIMARY KEY,
    chat_id INTEGER NOT NULL REFERENCES chat (id),
    handle_id INTEGER NOT NULL REFERENCES handle (id)
);
CREATE UNIQUE INDEX chat_handle_by_pair ON chat_handle (chat_id, handle_id);
CREATE INDEX chat_handle_by_handle ON chat_handle (handle_id, chat_id);

CREATE TABLE contact (
    id INTEGER PRIMARY KEY,
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    ab_record_id INTEGER,
    display_name TEXT,
    normalized_value TEXT NOT NULL,
    kind TEXT NOT NULL
);
CREATE INDEX contact_by_value ON contact (normalized_value, import_id DESC);
CREATE INDEX contact_by_run ON contact (import_id);

-- Owner decisions: each decision is a new row, the highest id wins ----------------------

CREATE TABLE contact_suggestion (
    id INTEGER PRIMARY KEY,
    normalized_value TEXT NOT NULL,
    display_name TEXT NOT NULL,
    source TEXT NOT NULL,
    evidence TEXT NOT NULL,
    confidence REAL NOT NULL,
    exact_match INTEGER NOT NULL,
    run_id TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX contact_suggestion_by_name ON contact_suggestion (normalized_value, display_name, source);

CREATE TABLE contact_override (
    id INTEGER PRIMARY KEY,
    normalized_value TEXT NOT NULL,
    display_name TEXT,
    created_at REAL NOT NULL,
    suggestion_id INTEGER REFERENCES contact_suggestion (id)
);
CREATE INDEX contact_override_by_value ON contact_override (normalized_value);

CREATE TABLE contact_suggestion_rejection (
    id INTEGER PRIMARY KEY,
    suggestion_id INTEGER NOT NULL REFERENCES contact_suggestion (id),
    created_at REAL NOT NULL
);
CREATE INDEX contact_suggestion_rejection_by_suggestion ON contact_suggestion_rejection (suggestion_id);

-- last_rejection_id is 0 when nothing had been rejected yet, so it names no row.
CREATE TABLE contact_suggestion_rejection_reset (
    id INTEGER PRIMARY KEY,
    last_rejection_id INTEGER NOT NULL,
    created_at REAL NOT NULL
);

CREATE TABLE assistant_visibility (
    id INTEGER PRIMARY KEY,
    chat_identifier TEXT NOT NULL,
    style INTEGER NOT NULL,
    hidden INTEGER NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX assistant_visibility_by_conversation ON assistant_visibility (chat_identifier, style);

CREATE TABLE cleanup_checklist (
    id INTEGER PRIMARY KEY,
    chat_id INTEGER NOT NULL REFERENCES chat (id),
    opened_at REAL NOT NULL,
    import_id_at_open INTEGER NOT NULL REFERENCES import_run (id)
);
CREATE INDEX cleanup_checklist_by_chat ON cleanup_checklist (chat_id);

-- Messages -----------------------------------------------------------------------------

CREATE TABLE message (
    id INTEGER PRIMARY KEY,
    guid TEXT NOT NULL,
    chat_id INTEGER REFERENCES chat (id),
    sender_handle_id INTEGER REFERENCES handle (id),
    is_from_me INTEGER NOT NULL,
    service TEXT NOT NULL,
    date REAL NOT NULL,
    date_raw INTEGER NOT NULL,
    date_delivered REAL,
    date_read REAL,
    kind TEXT NOT NULL,
    associated_guid TEXT,
    associated_part INTEGER,
    associated_type INTEGER NOT NULL,
    associated_emoji TEXT,
    reply_to_guid TEXT,
    reply_to_part TEXT,
    item_type INTEGER NOT NULL,
    group_action_type INTEGER NOT NULL,
    group_title TEXT,
    other_handle_id INTEGER REFERENCES handle (id),
    balloon_bundle_id TEXT,
    expressive_send_style_id TEXT,
    is_audio_message INTEGER NOT NULL,
    error INTEGER NOT NULL,
    date_edited REAL,
    date_retracted REAL,
    source_rowid INTEGER NOT NULL,
    first_import_id INTEGER NOT NULL REFERENCES import_run (id)
);
CREATE UNIQUE INDEX message_by_guid ON message (guid);
-- Transcript windows and per-chat statistics walk a chat in (date, id) order; search and
-- the unfiled pseudo-conversation walk all messages the same way.
CREATE INDEX message_by_chat_date ON message (chat_id, date, id);
CREATE INDEX message_by_date ON message (date, id);
CREATE INDEX message_by_sender ON message (sender_handle_id, date);
CREATE INDEX message_by_associated ON message (associated_guid);
CREATE INDEX message_by_reply ON message (reply_to_guid);

CREATE TABLE message_version (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES message (id),
    import_id INTEGER REFERENCES import_run (id),
    maintenance_id INTEGER REFERENCES maintenance_run (id),
    seq INTEGER NOT NULL,
    text TEXT,
    body_state TEXT NOT NULL CHECK (body_state IN ('ok', 'empty', 'undecodable', 'no_body')),
    attributed_body BLOB,
    message_summary_info BLOB,
    text_hash TEXT
);
-- Two versions with one seq would make "the latest version" ambiguous.
CREATE UNIQUE INDEX message_version_by_seq ON message_version (message_id, seq);
CREATE INDEX message_version_by_state ON message_version (body_state);

CREATE TABLE message_part (
    id INTEGER PRIMARY KEY,
    message_version_id INTEGER NOT NULL REFERENCES message_version (id),
    part_index INTEGER NOT NULL,
    kind TEXT NOT NULL,
    text_range_location INTEGER,
    text_range_length INTEGER,
    attachment_guid TEXT
);
CREATE INDEX message_part_by_version ON message_part (message_version_id, part_index);

CREATE TABLE message_link (
    id INTEGER PRIMARY KEY,
    message_version_id INTEGER NOT NULL REFERENCES message_version (id),
    ordinal INTEGER NOT NULL,
    url TEXT NOT NULL,
    host TEXT
);
CREATE INDEX message_link_by_version ON message_link (message_version_id, ordinal);

CREATE TABLE sighting (
    id INTEGER PRIMARY KEY,
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    message_id INTEGER NOT NULL REFERENCES message (id)
);
CREATE UNIQUE INDEX sighting_by_run ON sighting (import_id, message_id);
CREATE INDEX sighting_by_message ON sighting (message_id, import_id);

CREATE TABLE recently_deleted (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES message (id),
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    chat_id INTEGER REFERENCES chat (id),
    delete_date REAL,
    delete_date_raw INTEGER
);
CREATE UNIQUE INDEX recently_deleted_by_message ON recently_deleted (message_id, import_id);

CREATE TABLE recently_deleted_part (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL REFERENCES message (id),
    first_import_id INTEGER NOT NULL REFERENCES import_run (id),
    chat_id INTEGER REFERENCES chat (id),
    part_index INTEGER NOT NULL,
    delete_date REAL,
    delete_date_raw INTEGER,
    part_text BLOB,
    part_hash TEXT NOT NULL,
    text TEXT,
    attachment_guid TEXT,
    body_state TEXT NOT NULL CHECK (body_state IN ('ok', 'empty', 'undecodable', 'no_body'))
);
CREATE UNIQUE INDEX recently_deleted_part_by_message ON recently_deleted_part (message_id, part_index, part_hash);

-- Attachments --------------------------------------------------------------------------

CREATE TABLE attachment (
    id INTEGER PRIMARY KEY,
    guid TEXT NOT NULL,
    message_id INTEGER NOT NULL REFERENCES message (id),
    source_filename TEXT,
    transfer_name TEXT,
    uti TEXT,
    mime_type TEXT,
    total_bytes INTEGER NOT NULL,
    is_sticker INTEGER NOT NULL,
    hide_attachment INTEGER NOT NULL,
    is_outgoing INTEGER NOT NULL,
    created_date REAL,
    first_import_id INTEGER NOT NULL REFERENCES import_run (id)
);
CREATE UNIQUE INDEX attachment_by_guid ON attachment (guid);
CREATE INDEX attachment_by_message ON attachment (message_id, id);

CREATE TABLE attachment_alias (
    id INTEGER PRIMARY KEY,
    guid TEXT NOT NULL,
    attachment_id INTEGER NOT NULL REFERENCES attachment (id),
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    matched_by TEXT NOT NULL CHECK (matched_by IN ('original_guid', 'part_index', 'transfer_name'))
);
CREATE INDEX attachment_alias_by_guid ON attachment_alias (guid);
CREATE INDEX attachment_alias_by_attachment ON attachment_alias (attachment_id);

-- The content address is the whole point of a stored file: it must be a real digest.
CREATE TABLE attachment_blob (
    id INTEGER PRIMARY KEY,
    sha256 TEXT NOT NULL CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
    byte_count INTEGER NOT NULL CHECK (byte_count >= 0),
    stored_at REAL NOT NULL,
    import_id INTEGER REFERENCES import_run (id),
    verified_at REAL NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('image', 'video', 'audio', 'pdf', 'contact', 'other'))
);
CREATE UNIQUE INDEX attachment_blob_by_digest ON attachment_blob (sha256);

CREATE TABLE attachment_blob_link (
    id INTEGER PRIMARY KEY,
    attachment_id INTEGER NOT NULL REFERENCES attachment (id),
    sha256 TEXT NOT NULL CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
    import_id INTEGER REFERENCES import_run (id)
);
CREATE UNIQUE INDEX attachment_blob_link_by_pair ON attachment_blob_link (attachment_id, sha256);
CREATE INDEX attachment_blob_link_by_run ON attachment_blob_link (attachment_id, import_id);
CREATE INDEX attachment_blob_link_by_digest ON attachment_blob_link (sha256);

CREATE TABLE attachment_state (
    id INTEGER PRIMARY KEY,
    attachment_id INTEGER NOT NULL REFERENCES attachment (id),
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    state TEXT NOT NULL,
    detail TEXT
);
CREATE UNIQUE INDEX attachment_state_by_run ON attachment_state (attachment_id, import_id);
CREATE INDEX attachment_state_by_import ON attachment_state (import_id, state);

CREATE TABLE attachment_companion (
    id INTEGER PRIMARY KEY,
    attachment_id INTEGER NOT NULL REFERENCES attachment (id),
    import_id INTEGER NOT NULL REFERENCES import_run (id),
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    state TEXT NOT NULL,
    sha256 TEXT CHECK (sha256 IS NULL OR (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*')),
    declared_bytes INTEGER,
    detail TEXT
);
CREATE UNIQUE INDEX attachment_companion_by_run ON attachment_companion (attachment_id, import_id, name);
CREATE INDEX attachment_companion_by_digest ON attachment_companion (sha256);

-- Exempt tables ------------------------------------------------------------------------

-- The opener's key-value rows; its schema_version upsert relies on the key being unique.
CREATE TABLE archive_meta (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT
);

-- Derived per chat, emptied and refilled after every run.
CREATE TABLE conversation_stats (
    chat_id INTEGER PRIMARY KEY REFERENCES chat (id),
    name TEXT,
    last_date REAL,
    message_count INTEGER NOT NULL,
    bytes_verified INTEGER NOT NULL,
    bytes_on_phone INTEGER NOT NULL,
    missing_count INTEGER NOT NULL
);
