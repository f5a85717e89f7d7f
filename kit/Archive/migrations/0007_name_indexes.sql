-- Handle search counts the messages each found person sent, leaving out the owner's own and
-- those of conversations hidden from assistants. A search by a few digits can find thousands
-- of people; reading each of their messages from the table to see who wrote it and where
-- costs a page per message, so the people's own messages get a covering index of their own
-- (is_from_me is always 0 in it; kept as a column so the planner sees it covered).
CREATE INDEX message_sent_by_handle ON message (sender_handle_id, chat_id, is_from_me) WHERE is_from_me = 0;
