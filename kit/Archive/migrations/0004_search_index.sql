-- The full-text index over every message version: its row id is the version's id. It keeps
-- no copy of the text (the archive already holds it), so it can be emptied with
-- 'delete-all' and rebuilt from message_version at any time. Everything written to it and
-- every search term is folded first (case, diacritics and width), so the tokenizer only has
-- to split words and drop the diacritics folding may leave behind.
CREATE VIRTUAL TABLE message_fts USING fts5(
    text, sender, chat_name, attachment_names,
    content = '',
    tokenize = 'unicode61 remove_diacritics 2'
);
