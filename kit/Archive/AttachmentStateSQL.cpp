/*
 * Builds nested SQL expressions as text, without running them. The current state starts from the
 * newest usable state row, and a CASE then overrides it when the file is gone but a verified copy
 * is held.
 */
#include "Archive/AttachmentStateSQL.h"

#include "Archive/ImportSource.h"

namespace cobaltmere::archive {

namespace {

std::string join(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (const std::string_view piece : pieces) text += piece;
    return text;
}

// The state word before a held copy is considered.
std::string stateCore(std::string_view attachment) {
    const std::string_view mac = toText(ImportSource::macMessages);
    // COALESCE reaches its second subquery only when the first yields null, so a recorded state
    // from another row wins over the derived word.
    return join({"COALESCE((SELECT s.state FROM attachment_state s WHERE s.attachment_id = ", attachment,
                 " AND NOT (s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = '",
                 mac, "')) ORDER BY s.import_id DESC LIMIT 1), (SELECT '", AttachmentStateSQL::notOnThisMac,
                 "' FROM attachment_state s WHERE s.attachment_id = ", attachment,
                 " AND s.state = 'missing' AND s.import_id IN (SELECT import_id FROM import_source WHERE source = '", mac,
                 "') LIMIT 1))"});
}

}  // namespace

// Order of import ids decides: verified in import 3 and hash_mismatch in 5 means not held, while a
// further verified row in 7 makes it held again.
std::string AttachmentStateSQL::verifiedSQL(std::string_view attachment) {
    return join({"(EXISTS (SELECT 1 FROM attachment_blob_link l WHERE l.attachment_id = ", attachment,
                 ") AND EXISTS (SELECT 1 FROM attachment_state v WHERE v.attachment_id = ", attachment,
                 " AND v.state = 'verified' AND NOT EXISTS (SELECT 1 FROM attachment_state f WHERE f.attachment_id = "
                 "v.attachment_id AND f.import_id > v.import_id AND f.state IN ('hash_mismatch', 'copy_failed'))))"});
}

std::string AttachmentStateSQL::currentStateSQL(std::string_view attachment) {
    const std::string core = stateCore(attachment);
    // With a null core the IN test is not true, so ELSE returns the null unchanged. The core is
    // spliced in twice, as test and as result.
    return join({"(CASE WHEN ", core, " IN ('missing', 'zero_bytes') AND ", verifiedSQL(attachment), " THEN '",
                 archivedNotOnPhone, "' ELSE ", core, " END)"});
}

}  // namespace cobaltmere::archive
