-- The conversation list reads every group rename on each call (every keystroke of its filter);
-- renames are a handful among millions of messages, so they get an index of their own, in the
-- order the list reads them.
CREATE INDEX message_group_renames ON message (date, id, chat_id, group_title)
WHERE item_type = 2 AND group_title IS NOT NULL AND chat_id IS NOT NULL;
