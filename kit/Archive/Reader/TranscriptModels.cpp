/*
 * Reads and prints the variant behind a transcript anchor, and prints directions and windows. The
 * accessors ask the variant for one alternative and give an absent value for the others, and the
 * anchor printer picks its accessor by kind.
 */
#include "Archive/Reader/TranscriptModels.h"

#include <ostream>

namespace cobaltmere::archive {

std::optional<std::int64_t> TranscriptAnchor::messageID() const {
    if (const auto* message = std::get_if<MessageID>(&value_)) return message->id;
    return std::nullopt;
}

std::optional<ArchiveDate> TranscriptAnchor::date() const {
    if (const auto* date = std::get_if<ArchiveDate>(&value_)) return *date;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const TranscriptAnchor& anchor) {
    switch (anchor.kind()) {
        // The kind is the variant's index, so in this branch messageID() holds a value; the date
        // branch relies on the same rule. Reordering Kind or the variant alone would break both.
        case TranscriptAnchor::Kind::message: return out << "message(" << *anchor.messageID() << ")";
        case TranscriptAnchor::Kind::date: return out << "date(" << secondsSince1970(*anchor.date()) << ")";
        case TranscriptAnchor::Kind::newest: return out << "newest";
        case TranscriptAnchor::Kind::oldest: return out << "oldest";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, TranscriptDirection direction) {
    switch (direction) {
        case TranscriptDirection::before: return out << "before";
        case TranscriptDirection::after: return out << "after";
        case TranscriptDirection::around: return out << "around";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const TranscriptWindow& window) {
    out << "TranscriptWindow{ids [";
    // Prints the ids alone, not the messages: a page of 5 and 9 gives [5,9].
    for (std::size_t i = 0; i < window.messages.size(); ++i) out << (i ? "," : "") << window.messages[i].id;
    out << "], before " << window.hasMoreBefore << ", after " << window.hasMoreAfter << ", anchor ";
    if (window.anchorIndex) {
        out << *window.anchorIndex;
    } else {
        out << "none";
    }
    return out << "}";
}

}  // namespace cobaltmere::archive
