#pragma once

#include "MessageSource/SourceRecords.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Whether an attachment seen under a guid the archive does not know is one the archive already
// holds for the same message: the phone and the Mac do not always agree on an attachment's
// guid, and one may carry a part prefix ("at_0_") the other lacks. Pure: the merge hands in
// everything; nothing here reads a database. Safe from any thread.
namespace cobaltmere::importer::AttachmentIdentity {

// One attachment the archive holds for the message.
struct Existing {
    std::int64_t id = 0;
    std::string guid = {};
    // The other guids recorded for it, in the order read.
    std::vector<std::string> aliases = {};
    std::optional<std::string> transferName = {};
    // 0 when unknown.
    std::int64_t totalBytes = 0;
    bool isHidden = false;
    bool isSticker = false;

    friend bool operator==(const Existing&, const Existing&) = default;
};

enum class Rule { byOriginalGUID, byPartIndex, byTransferName };

// The word stored in attachment_alias.matched_by: "original_guid", "part_index",
// "transfer_name".
std::string_view toText(Rule rule);

struct Match {
    std::int64_t attachmentID = 0;
    Rule rule = Rule::byOriginalGUID;

    friend bool operator==(const Match&, const Match&) = default;
};

// The guid without its part prefix: "at_<digits>_X" gives "X", where the digits are any
// characters with a Unicode numeric value (at least one); any other guid is returned as it is.
std::string bare(std::string_view guid);

// The archived attachment that `source` is, or nothing. Tried in this order, the first rule
// with an answer winning, among `existing` (ascending id) minus the `claimed` ids:
//   1. the bare source guid or bare original guid equals the bare guid or a bare alias;
//   2. the archived placeholder at `sourcePartIndex` names the candidate's guid or an alias
//      exactly, and the hidden flags agree (a candidate whose flag differs is passed over);
//   3. the same non-empty transfer name, hidden and sticker flags; the first of equal size,
//      else the first.
std::optional<Match> match(const messagesource::SourceAttachment& source, std::optional<int> sourcePartIndex,
                           const std::map<int, std::string>& archivedParts, const std::vector<Existing>& existing,
                           const std::set<std::int64_t>& claimed);

}  // namespace cobaltmere::importer::AttachmentIdentity
