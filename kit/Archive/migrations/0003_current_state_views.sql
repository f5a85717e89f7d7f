-- The current state of things, read from the latest row of their history. Readers rely on
-- exactly these columns.

-- For every message with a version, the version of greatest seq.
CREATE VIEW latest_version AS
SELECT v.message_id AS message_id, v.id AS version_id, v.text AS text, v.body_state AS body_state
FROM message_version v
WHERE v.seq = (SELECT max(w.seq) FROM message_version w WHERE w.message_id = v.message_id);

-- Per attachment: the newest state word of any run, except that a file a capture pass of
-- the Mac could not find never hides what another run recorded ("not_on_this_mac" when
-- only such runs saw it); "missing" or "zero_bytes" become "archived_not_on_phone" while a
-- verified copy is held. The digest is that of the newest link, and verified says a copy
-- was verified and no later run found it damaged or failed to copy it.
-- The expressions must agree, word for word, with the ones readers splice into their own
-- statements for the same attachment.
CREATE VIEW attachment_current AS
SELECT a.id AS attachment_id,
       (CASE WHEN COALESCE((SELECT s.state FROM attachment_state s WHERE s.attachment_id = a.id AND NOT (s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = 'mac_messages')) ORDER BY s.import_id DESC LIMIT 1), (SELECT 'not_on_this_mac' FROM attachment_state s WHERE s.attachment_id = a.id AND s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = 'mac_messages') LIMIT 1)) IN ('missing', 'zero_bytes') AND (EXISTS (SELECT 1 FROM attachment_blob_link l WHERE l.attachment_id = a.id) AND EXISTS (SELECT 1 FROM attachment_state v WHERE v.attachment_id = a.id AND v.state = 'verified' AND NOT EXISTS (SELECT 1 FROM attachment_state f WHERE f.attachment_id = v.attachment_id AND f.import_id > v.import_id AND f.state IN ('hash_mismatch', 'copy_failed')))) THEN 'archived_not_on_phone' ELSE COALESCE((SELECT s.state FROM attachment_state s WHERE s.attachment_id = a.id AND NOT (s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = 'mac_messages')) ORDER BY s.import_id DESC LIMIT 1), (SELECT 'not_on_this_mac' FROM attachment_state s WHERE s.attachment_id = a.id AND s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = 'mac_messages') LIMIT 1)) END) AS state,
       (SELECT l.sha256 FROM attachment_blob_link l WHERE l.attachment_id = a.id
        ORDER BY l.import_id DESC, l.id DESC LIMIT 1) AS sha256,
       (CASE WHEN (EXISTS (SELECT 1 FROM attachment_blob_link l WHERE l.attachment_id = a.id) AND EXISTS (SELECT 1 FROM attachment_state v WHERE v.attachment_id = a.id AND v.state = 'verified' AND NOT EXISTS (SELECT 1 FROM attachment_state f WHERE f.attachment_id = v.attachment_id AND f.import_id > v.import_id AND f.state IN ('hash_mismatch', 'copy_failed')))) THEN 1 ELSE 0 END) AS verified
FROM attachment a;

-- The name in force for an address: the owner's newest rename when it carries a name
-- (a rename without one clears it), else the name of the newest address-book snapshot
-- that lists the address (the lowest row of that run). One row per address; the two
-- halves never overlap, so readers that filter or join on normalized_value reach each
-- half through its own index.
CREATE VIEW contact_name AS
SELECT o.normalized_value AS normalized_value,
       COALESCE(NULLIF(o.display_name, ''),
                (SELECT c.display_name FROM contact c WHERE c.normalized_value = o.normalized_value
                 ORDER BY c.import_id DESC, c.id LIMIT 1)) AS display_name
FROM contact_override o
WHERE o.id = (SELECT max(x.id) FROM contact_override x WHERE x.normalized_value = o.normalized_value)
UNION ALL
SELECT c.normalized_value AS normalized_value,
       (SELECT y.display_name FROM contact y WHERE y.normalized_value = c.normalized_value
        ORDER BY y.import_id DESC, y.id LIMIT 1) AS display_name
FROM contact c
GROUP BY c.normalized_value
HAVING NOT EXISTS (SELECT 1 FROM contact_override z WHERE z.normalized_value = c.normalized_value);

-- A run without a source row predates source rows and was a backup import.
CREATE VIEW backup_import_run AS
SELECT r.*
FROM import_run r
WHERE NOT EXISTS (SELECT 1 FROM import_source s WHERE s.import_id = r.id AND s.source = 'mac_messages');

CREATE VIEW mac_import_run AS
SELECT r.*, s.high_rowid AS high_rowid, s.high_guid AS high_guid
FROM import_run r JOIN import_source s ON s.import_id = r.id
WHERE s.source = 'mac_messages';
