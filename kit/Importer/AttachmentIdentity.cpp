/*
 * Decides whether an attachment from a source is one the archive already holds for the same
 * message. match sets aside the claimed candidates, then compares guids stripped by bare, then the
 * placeholder at the source's part index, then name and flags, and returns the id with the rule
 * that answered. Nothing is remembered between calls: the caller must add each matched id to
 * claimed before asking about the next attachment, or two could get the same one.
 */
#include "Importer/AttachmentIdentity.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace cobaltmere::importer::AttachmentIdentity {

namespace {

constexpr std::string_view kPrefix = "at_";

// Every code point has a Unicode numeric value; malformed UTF-8 never does.
bool allNumeric(std::string_view text) {
    // Without this an empty run, as in "at__X", would pass, the loop having nothing to reject.
    if (text.empty()) return false;
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        UChar32 character = 0;
        // The macro advances offset itself and gives a negative value for malformed bytes.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, character);
        if (character < 0 || u_getNumericValue(character) == U_NO_NUMERIC_VALUE) return false;
    }
    return true;
}

bool contains(const std::set<std::string>& keys, const std::string& name) { return keys.count(name) != 0; }

}  // namespace

std::string_view toText(Rule rule) {
    switch (rule) {
    case Rule::byOriginalGUID: return "original_guid";
    case Rule::byPartIndex: return "part_index";
    case Rule::byTransferName: return "transfer_name";
    }
    return "";
}

std::string bare(std::string_view guid) {
    if (!guid.starts_with(kPrefix)) return std::string(guid);
    // Searching starts after the prefix, which itself ends in an underscore. "at_0_A_B" gives
    // "A_B"; "at_x_A" stays whole.
    const std::size_t underscore = guid.find('_', kPrefix.size());
    if (underscore == std::string_view::npos) return std::string(guid);
    if (!allNumeric(guid.substr(kPrefix.size(), underscore - kPrefix.size()))) return std::string(guid);
    return std::string(guid.substr(underscore + 1));
}

std::optional<Match> match(const messagesource::SourceAttachment& source, std::optional<int> sourcePartIndex,
                           const std::map<int, std::string>& archivedParts, const std::vector<Existing>& existing,
                           const std::set<std::int64_t>& claimed) {
    std::vector<const Existing*> candidates;
    for (const Existing& candidate : existing) {
        if (!claimed.contains(candidate.id)) candidates.push_back(&candidate);
    }
    if (candidates.empty()) return std::nullopt;

    std::set<std::string> keys{bare(source.guid.rawValue())};
    if (source.originalGUID) keys.insert(bare(source.originalGUID->rawValue()));
    for (const Existing* candidate : candidates) {
        bool found = contains(keys, bare(candidate->guid));
        for (std::size_t i = 0; !found && i < candidate->aliases.size(); ++i) {
            found = contains(keys, bare(candidate->aliases[i]));
        }
        if (found) return Match{candidate->id, Rule::byOriginalGUID};
    }

    if (sourcePartIndex) {
        // No placeholder at that index is no refusal; the name rule still gets its turn.
        if (const auto placeholder = archivedParts.find(*sourcePartIndex); placeholder != archivedParts.end()) {
            for (const Existing* candidate : candidates) {
                bool named = candidate->guid == placeholder->second;
                for (std::size_t i = 0; !named && i < candidate->aliases.size(); ++i) {
                    named = candidate->aliases[i] == placeholder->second;
                }
                if (named && candidate->isHidden == source.hideAttachment) {
                    return Match{candidate->id, Rule::byPartIndex};
                }
            }
        }
    }

    // Empty names are kept out, or unnamed attachments would match each other.
    if (source.transferName && !source.transferName->empty()) {
        const Existing* first = nullptr;
        for (const Existing* candidate : candidates) {
            if (candidate->transferName != source.transferName || candidate->isHidden != source.hideAttachment ||
                candidate->isSticker != source.isSticker) {
                continue;
            }
            if (candidate->totalBytes == source.totalBytes) return Match{candidate->id, Rule::byTransferName};
            // Remembered while the search for an equal size goes on: for a source of 500 bytes,
            // candidates of 300 and 500 give the second, 300 and 400 the first.
            if (!first) first = candidate;
        }
        if (first) return Match{first->id, Rule::byTransferName};
    }
    return std::nullopt;
}

}  // namespace cobaltmere::importer::AttachmentIdentity
