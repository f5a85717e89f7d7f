#pragma once

#include <string>
#include <string_view>

// The one definition of an attachment's current state across both kinds of source, as SQL that
// the archive's readers (the attachment views, the reader, search, cleanup and the assistant
// tools) splice into their own statements. The attachment_current view holds the same text for
// "a.id", so every reader of the archive agrees with it word for word.
//
// For one attachment:
// 1. Its state rows, leaving out every "missing" row written by a capture pass of the Mac; of
//    the rest, the row of the highest import id gives the state. A file missing on the Mac
//    never hides what a backup import or an earlier pass recorded.
// 2. With no row left: "not_on_this_mac" when a capture pass found it missing, else null.
// 3. "missing" or "zero_bytes" become "archived_not_on_phone" while a verified copy is held;
//    every other word (or null) is the state unchanged.
// A verified copy is held when the attachment has a stored link and a "verified" row that no
// later "hash_mismatch" or "copy_failed" row of the same attachment contradicts.
//
// Pure text building; safe from any thread. Errors in the expression surface when the caller
// prepares its statement.
namespace cobaltmere::archive {

struct AttachmentStateSQL {
    AttachmentStateSQL() = delete;

    // The derived state of an attachment that only capture passes found missing.
    static constexpr std::string_view notOnThisMac = "not_on_this_mac";
    // The derived state of an attachment gone from the phone whose verified copy is archived.
    static constexpr std::string_view archivedNotOnPhone = "archived_not_on_phone";

    // The expression whose value is the current state word (or null) of the attachment whose
    // id `attachment` names. `attachment` is spliced in unchanged, six times: it must be a
    // column reference such as "a.id" or another trusted expression, never a user's input.
    static std::string currentStateSQL(std::string_view attachment);

    // The condition that a verified copy of the attachment is held; part of currentStateSQL.
    // The same rule for `attachment` applies.
    static std::string verifiedSQL(std::string_view attachment);
};

}  // namespace cobaltmere::archive
