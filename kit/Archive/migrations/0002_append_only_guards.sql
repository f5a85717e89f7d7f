-- The append-only guard inside the database itself: three triggers per protected table, so
-- that a client without our authorizer still cannot delete, change or overwrite history.
-- Recursive triggers are on in every connection we open, so the delete half of a REPLACE
-- is caught by the delete trigger too; the replace trigger catches it for other clients.
-- A declared rebuild of one of these tables must create its three triggers again.

-- import_run
CREATE TRIGGER import_run_no_delete BEFORE DELETE ON import_run
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_run is append-only (DELETE denied)');
END;
-- A run's counts are set after staging, and its status, finish time and report at its end;
-- every other column is history. Keep this list in step with the table's columns.
CREATE TRIGGER import_run_no_update BEFORE UPDATE ON import_run
WHEN NEW.id IS NOT OLD.id
    OR NEW.started_at IS NOT OLD.started_at
    OR NEW.backup_path IS NOT OLD.backup_path
    OR NEW.backup_udid IS NOT OLD.backup_udid
    OR NEW.device_name IS NOT OLD.device_name
    OR NEW.product_type IS NOT OLD.product_type
    OR NEW.ios_version IS NOT OLD.ios_version
    OR NEW.backup_date IS NOT OLD.backup_date
    OR NEW.backup_encrypted IS NOT OLD.backup_encrypted
    OR NEW.app_version IS NOT OLD.app_version
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_run is append-only (UPDATE denied)');
END;
CREATE TRIGGER import_run_no_replace BEFORE INSERT ON import_run
WHEN EXISTS (SELECT 1 FROM import_run WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_run is append-only (REPLACE denied)');
END;

-- import_source
CREATE TRIGGER import_source_no_delete BEFORE DELETE ON import_source
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_source is append-only (DELETE denied)');
END;
CREATE TRIGGER import_source_no_update BEFORE UPDATE ON import_source
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_source is append-only (UPDATE denied)');
END;
CREATE TRIGGER import_source_no_replace BEFORE INSERT ON import_source
WHEN EXISTS (SELECT 1 FROM import_source WHERE id = NEW.id OR import_id = NEW.import_id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_source is append-only (REPLACE denied)');
END;

-- maintenance_run
CREATE TRIGGER maintenance_run_no_delete BEFORE DELETE ON maintenance_run
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: maintenance_run is append-only (DELETE denied)');
END;
CREATE TRIGGER maintenance_run_no_update BEFORE UPDATE ON maintenance_run
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: maintenance_run is append-only (UPDATE denied)');
END;
CREATE TRIGGER maintenance_run_no_replace BEFORE INSERT ON maintenance_run
WHEN EXISTS (SELECT 1 FROM maintenance_run WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: maintenance_run is append-only (REPLACE denied)');
END;

-- handle
CREATE TRIGGER handle_no_delete BEFORE DELETE ON handle
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: handle is append-only (DELETE denied)');
END;
CREATE TRIGGER handle_no_update BEFORE UPDATE ON handle
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: handle is append-only (UPDATE denied)');
END;
CREATE TRIGGER handle_no_replace BEFORE INSERT ON handle
WHEN EXISTS (SELECT 1 FROM handle WHERE id = NEW.id OR (address = NEW.address AND service = NEW.service))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: handle is append-only (REPLACE denied)');
END;

-- contact
CREATE TRIGGER contact_no_delete BEFORE DELETE ON contact
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact is append-only (DELETE denied)');
END;
CREATE TRIGGER contact_no_update BEFORE UPDATE ON contact
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact is append-only (UPDATE denied)');
END;
CREATE TRIGGER contact_no_replace BEFORE INSERT ON contact
WHEN EXISTS (SELECT 1 FROM contact WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact is append-only (REPLACE denied)');
END;

-- contact_override
CREATE TRIGGER contact_override_no_delete BEFORE DELETE ON contact_override
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_override is append-only (DELETE denied)');
END;
CREATE TRIGGER contact_override_no_update BEFORE UPDATE ON contact_override
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_override is append-only (UPDATE denied)');
END;
CREATE TRIGGER contact_override_no_replace BEFORE INSERT ON contact_override
WHEN EXISTS (SELECT 1 FROM contact_override WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_override is append-only (REPLACE denied)');
END;

-- contact_suggestion
CREATE TRIGGER contact_suggestion_no_delete BEFORE DELETE ON contact_suggestion
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion is append-only (DELETE denied)');
END;
CREATE TRIGGER contact_suggestion_no_update BEFORE UPDATE ON contact_suggestion
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion is append-only (UPDATE denied)');
END;
CREATE TRIGGER contact_suggestion_no_replace BEFORE INSERT ON contact_suggestion
WHEN EXISTS (SELECT 1 FROM contact_suggestion WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion is append-only (REPLACE denied)');
END;

-- contact_suggestion_rejection
CREATE TRIGGER contact_suggestion_rejection_no_delete BEFORE DELETE ON contact_suggestion_rejection
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection is append-only (DELETE denied)');
END;
CREATE TRIGGER contact_suggestion_rejection_no_update BEFORE UPDATE ON contact_suggestion_rejection
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection is append-only (UPDATE denied)');
END;
CREATE TRIGGER contact_suggestion_rejection_no_replace BEFORE INSERT ON contact_suggestion_rejection
WHEN EXISTS (SELECT 1 FROM contact_suggestion_rejection WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection is append-only (REPLACE denied)');
END;

-- contact_suggestion_rejection_reset
CREATE TRIGGER contact_suggestion_rejection_reset_no_delete BEFORE DELETE ON contact_suggestion_rejection_reset
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection_reset is append-only (DELETE denied)');
END;
CREATE TRIGGER contact_suggestion_rejection_reset_no_update BEFORE UPDATE ON contact_suggestion_rejection_reset
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection_reset is append-only (UPDATE denied)');
END;
CREATE TRIGGER contact_suggestion_rejection_reset_no_replace BEFORE INSERT ON contact_suggestion_rejection_reset
WHEN EXISTS (SELECT 1 FROM contact_suggestion_rejection_reset WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: contact_suggestion_rejection_reset is append-only (REPLACE denied)');
END;

-- assistant_visibility
CREATE TRIGGER assistant_visibility_no_delete BEFORE DELETE ON assistant_visibility
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: assistant_visibility is append-only (DELETE denied)');
END;
CREATE TRIGGER assistant_visibility_no_update BEFORE UPDATE ON assistant_visibility
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: assistant_visibility is append-only (UPDATE denied)');
END;
CREATE TRIGGER assistant_visibility_no_replace BEFORE INSERT ON assistant_visibility
WHEN EXISTS (SELECT 1 FROM assistant_visibility WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: assistant_visibility is append-only (REPLACE denied)');
END;

-- chat
CREATE TRIGGER chat_no_delete BEFORE DELETE ON chat
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat is append-only (DELETE denied)');
END;
CREATE TRIGGER chat_no_update BEFORE UPDATE ON chat
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat is append-only (UPDATE denied)');
END;
CREATE TRIGGER chat_no_replace BEFORE INSERT ON chat
WHEN EXISTS (SELECT 1 FROM chat WHERE id = NEW.id OR guid = NEW.guid)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat is append-only (REPLACE denied)');
END;

-- chat_handle
CREATE TRIGGER chat_handle_no_delete BEFORE DELETE ON chat_handle
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat_handle is append-only (DELETE denied)');
END;
CREATE TRIGGER chat_handle_no_update BEFORE UPDATE ON chat_handle
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat_handle is append-only (UPDATE denied)');
END;
CREATE TRIGGER chat_handle_no_replace BEFORE INSERT ON chat_handle
WHEN EXISTS (SELECT 1 FROM chat_handle WHERE id = NEW.id OR (chat_id = NEW.chat_id AND handle_id = NEW.handle_id))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: chat_handle is append-only (REPLACE denied)');
END;

-- message
CREATE TRIGGER message_no_delete BEFORE DELETE ON message
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message is append-only (DELETE denied)');
END;
CREATE TRIGGER message_no_update BEFORE UPDATE ON message
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message is append-only (UPDATE denied)');
END;
CREATE TRIGGER message_no_replace BEFORE INSERT ON message
WHEN EXISTS (SELECT 1 FROM message WHERE id = NEW.id OR guid = NEW.guid)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message is append-only (REPLACE denied)');
END;

-- message_version
CREATE TRIGGER message_version_no_delete BEFORE DELETE ON message_version
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_version is append-only (DELETE denied)');
END;
CREATE TRIGGER message_version_no_update BEFORE UPDATE ON message_version
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_version is append-only (UPDATE denied)');
END;
CREATE TRIGGER message_version_no_replace BEFORE INSERT ON message_version
WHEN EXISTS (SELECT 1 FROM message_version WHERE id = NEW.id OR (message_id = NEW.message_id AND seq = NEW.seq))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_version is append-only (REPLACE denied)');
END;

-- message_part
CREATE TRIGGER message_part_no_delete BEFORE DELETE ON message_part
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_part is append-only (DELETE denied)');
END;
CREATE TRIGGER message_part_no_update BEFORE UPDATE ON message_part
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_part is append-only (UPDATE denied)');
END;
CREATE TRIGGER message_part_no_replace BEFORE INSERT ON message_part
WHEN EXISTS (SELECT 1 FROM message_part WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_part is append-only (REPLACE denied)');
END;

-- message_link
CREATE TRIGGER message_link_no_delete BEFORE DELETE ON message_link
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_link is append-only (DELETE denied)');
END;
CREATE TRIGGER message_link_no_update BEFORE UPDATE ON message_link
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_link is append-only (UPDATE denied)');
END;
CREATE TRIGGER message_link_no_replace BEFORE INSERT ON message_link
WHEN EXISTS (SELECT 1 FROM message_link WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: message_link is append-only (REPLACE denied)');
END;

-- attachment
CREATE TRIGGER attachment_no_delete BEFORE DELETE ON attachment
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_no_update BEFORE UPDATE ON attachment
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_no_replace BEFORE INSERT ON attachment
WHEN EXISTS (SELECT 1 FROM attachment WHERE id = NEW.id OR guid = NEW.guid)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment is append-only (REPLACE denied)');
END;

-- attachment_blob
CREATE TRIGGER attachment_blob_no_delete BEFORE DELETE ON attachment_blob
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_blob_no_update BEFORE UPDATE ON attachment_blob
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_blob_no_replace BEFORE INSERT ON attachment_blob
WHEN EXISTS (SELECT 1 FROM attachment_blob WHERE id = NEW.id OR sha256 = NEW.sha256)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob is append-only (REPLACE denied)');
END;

-- attachment_blob_link
CREATE TRIGGER attachment_blob_link_no_delete BEFORE DELETE ON attachment_blob_link
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob_link is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_blob_link_no_update BEFORE UPDATE ON attachment_blob_link
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob_link is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_blob_link_no_replace BEFORE INSERT ON attachment_blob_link
WHEN EXISTS (SELECT 1 FROM attachment_blob_link WHERE id = NEW.id OR (attachment_id = NEW.attachment_id AND sha256 = NEW.sha256))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_blob_link is append-only (REPLACE denied)');
END;

-- attachment_state
CREATE TRIGGER attachment_state_no_delete BEFORE DELETE ON attachment_state
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_state is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_state_no_update BEFORE UPDATE ON attachment_state
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_state is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_state_no_replace BEFORE INSERT ON attachment_state
WHEN EXISTS (SELECT 1 FROM attachment_state WHERE id = NEW.id OR (attachment_id = NEW.attachment_id AND import_id = NEW.import_id))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_state is append-only (REPLACE denied)');
END;

-- attachment_companion
CREATE TRIGGER attachment_companion_no_delete BEFORE DELETE ON attachment_companion
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_companion is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_companion_no_update BEFORE UPDATE ON attachment_companion
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_companion is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_companion_no_replace BEFORE INSERT ON attachment_companion
WHEN EXISTS (SELECT 1 FROM attachment_companion WHERE id = NEW.id OR (attachment_id = NEW.attachment_id AND import_id = NEW.import_id AND name = NEW.name))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_companion is append-only (REPLACE denied)');
END;

-- attachment_alias
CREATE TRIGGER attachment_alias_no_delete BEFORE DELETE ON attachment_alias
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_alias is append-only (DELETE denied)');
END;
CREATE TRIGGER attachment_alias_no_update BEFORE UPDATE ON attachment_alias
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_alias is append-only (UPDATE denied)');
END;
CREATE TRIGGER attachment_alias_no_replace BEFORE INSERT ON attachment_alias
WHEN EXISTS (SELECT 1 FROM attachment_alias WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: attachment_alias is append-only (REPLACE denied)');
END;

-- sighting
CREATE TRIGGER sighting_no_delete BEFORE DELETE ON sighting
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: sighting is append-only (DELETE denied)');
END;
CREATE TRIGGER sighting_no_update BEFORE UPDATE ON sighting
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: sighting is append-only (UPDATE denied)');
END;
CREATE TRIGGER sighting_no_replace BEFORE INSERT ON sighting
WHEN EXISTS (SELECT 1 FROM sighting WHERE id = NEW.id OR (import_id = NEW.import_id AND message_id = NEW.message_id))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: sighting is append-only (REPLACE denied)');
END;

-- recently_deleted
CREATE TRIGGER recently_deleted_no_delete BEFORE DELETE ON recently_deleted
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted is append-only (DELETE denied)');
END;
CREATE TRIGGER recently_deleted_no_update BEFORE UPDATE ON recently_deleted
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted is append-only (UPDATE denied)');
END;
CREATE TRIGGER recently_deleted_no_replace BEFORE INSERT ON recently_deleted
WHEN EXISTS (SELECT 1 FROM recently_deleted WHERE id = NEW.id OR (message_id = NEW.message_id AND import_id = NEW.import_id))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted is append-only (REPLACE denied)');
END;

-- recently_deleted_part
CREATE TRIGGER recently_deleted_part_no_delete BEFORE DELETE ON recently_deleted_part
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted_part is append-only (DELETE denied)');
END;
CREATE TRIGGER recently_deleted_part_no_update BEFORE UPDATE ON recently_deleted_part
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted_part is append-only (UPDATE denied)');
END;
CREATE TRIGGER recently_deleted_part_no_replace BEFORE INSERT ON recently_deleted_part
WHEN EXISTS (SELECT 1 FROM recently_deleted_part WHERE id = NEW.id OR (message_id = NEW.message_id AND part_index = NEW.part_index AND part_hash = NEW.part_hash))
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: recently_deleted_part is append-only (REPLACE denied)');
END;

-- cleanup_checklist
CREATE TRIGGER cleanup_checklist_no_delete BEFORE DELETE ON cleanup_checklist
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: cleanup_checklist is append-only (DELETE denied)');
END;
CREATE TRIGGER cleanup_checklist_no_update BEFORE UPDATE ON cleanup_checklist
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: cleanup_checklist is append-only (UPDATE denied)');
END;
CREATE TRIGGER cleanup_checklist_no_replace BEFORE INSERT ON cleanup_checklist
WHEN EXISTS (SELECT 1 FROM cleanup_checklist WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: cleanup_checklist is append-only (REPLACE denied)');
END;

-- import_problem
CREATE TRIGGER import_problem_no_delete BEFORE DELETE ON import_problem
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_problem is append-only (DELETE denied)');
END;
CREATE TRIGGER import_problem_no_update BEFORE UPDATE ON import_problem
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_problem is append-only (UPDATE denied)');
END;
CREATE TRIGGER import_problem_no_replace BEFORE INSERT ON import_problem
WHEN EXISTS (SELECT 1 FROM import_problem WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'cobaltmere: import_problem is append-only (REPLACE denied)');
END;
