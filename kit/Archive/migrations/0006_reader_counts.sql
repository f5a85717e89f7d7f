-- Live capture counts the messages each capture pass archived first, leaving reactions out; a
-- handful of passes among millions of backup-imported messages should not cost a full scan.
CREATE INDEX message_by_first_import ON message (first_import_id, kind);
