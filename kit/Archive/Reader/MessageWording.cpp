/*
 * Turns transcript values into finished sentences, choosing each wording by the first condition
 * that matches. The group event, lone reaction and unsent sentences take their author from the
 * same function, so one message names its author alike in these sentences. The reaction text and
 * the reaction counts both come from one grouping step, which keeps their order and membership in
 * agreement. The only state kept between calls is a date formatter per thread.
 */
#include "Archive/Reader/MessageWording.h"

#include "Archive/Compaction.h"
#include "Archive/Reader/ReaderText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>

namespace cobaltmere::archive::MessageWording {

namespace {

constexpr std::int64_t kCustomEmojiReaction = 2006;

// The name of a participant where the owner is not meant: contact name, else display form.
std::string nameOf(const Participant& participant) { return participant.displayName(); }

// One group of reactions sharing a glyph.
struct Group {
    std::string glyph;
    std::string label;
    std::vector<std::string> who;
};

// Looks each glyph up among the groups found so far, so groups stay in order of first appearance.
// Reactions of ❤️ from Ann, 👍 from the owner and ❤️ from Bob give ❤️ with Ann and Bob, then 👍 with
// "you". Names are not deduplicated: each reaction adds one entry, which is what lets the size of
// `who` serve as the count.
std::vector<Group> grouped(const std::vector<TapbackInfo>& reactions) {
    std::vector<Group> groups;
    for (const TapbackInfo& reaction : reactions) {
        std::string name = reaction.isFromMe ? "you" : reaction.sender ? nameOf(*reaction.sender) : "someone";
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& existing) { return existing.glyph == reaction.glyph; });
        // Only the first reaction of a glyph sets the label. A custom emoji puts its glyph in the
        // label, as in "Reacted 🎉 by Ann", because its verb alone would not say which emoji was
        // used.
        if (group == groups.end()) {
            std::string label =
                reaction.type == kCustomEmojiReaction ? "Reacted " + reaction.glyph : reaction.name;
            groups.push_back({reaction.glyph, std::move(label), {}});
            // The push may move the vector's storage and in any case invalidates the end iterator,
            // so the position is taken afresh before it is used below.
            group = std::prev(groups.end());
        }
        group->who.push_back(std::move(name));
    }
    return groups;
}

}  // namespace

// Ownership is tested first, so a sender stored on the owner's own message is ignored.
std::string sender(const TranscriptMessage& message) {
    if (message.isFromMe) return std::string(you);
    if (!message.sender) return "Unknown sender";
    return nameOf(*message.sender);
}

std::string system(const TranscriptMessage& message) {
    if (!message.system) return "Group updated";
    const SystemEventInfo& event = *message.system;
    const std::string author = sender(message);
    switch (event.itemType) {
        case 1:
            // Action 1 is a removal and any other value reads as an addition. Without another
            // person, the author is the one who left or joined.
            if (event.groupActionType == 1) {
                if (event.other) {
                    const std::string other = nameOf(*event.other);
                    // Someone removing themselves is leaving: never "Ann removed Ann".
                    if (other != author) return author + " removed " + other;
                }
                return author + " left";
            }
            if (event.other) return author + " added " + nameOf(*event.other);
            return author + " joined";
        case 2:
            // An absent and an empty title both mean that the name was taken away.
            if (event.groupTitle && !event.groupTitle->empty()) {
                return author + " named the group \u201C" + *event.groupTitle + "\u201D";
            }
            return author + " removed the group name";
        case 3:
            // Action 2 means removal only for this item type; any other value, 0 included, reads
            // as a change.
            if (event.groupActionType == 2) return author + " removed the group photo";
            return author + " changed the group photo";
        case 4:
            return author + " shared their location";
        default:
            return "Group updated";
    }
}

std::string orphanTapback(const TranscriptMessage& message) {
    const std::string glyph = message.orphanTapback ? message.orphanTapback->glyph : "\u2753";
    return sender(message) + " reacted " + glyph + " to a message not in the archive";
}

std::string replyHeader(const ReplyPreview& reply) {
    // Must come first: a quote that is not held has no sender name either and would otherwise read
    // "Replying to a message".
    if (!reply.isInArchive()) return "Reply to a message not in the archive";
    if (reply.isFromMe) return "Replying to you";
    return "Replying to " + reply.senderName.value_or("a message");
}

// In English, ❤️ from Ann and Bob and 👍 from the owner read "Loved by Ann and Bob, Liked by you".
std::string tapbacks(const std::vector<TapbackInfo>& reactions) {
    std::string text;
    for (const Group& group : grouped(reactions)) {
        if (!text.empty()) text += ", ";
        text += group.label + " by " + ReaderText::localizedList(group.who);
    }
    return text;
}

std::vector<TapbackGroup> tapbackGroups(const std::vector<TapbackInfo>& reactions) {
    std::vector<TapbackGroup> counts;
    for (const Group& group : grouped(reactions)) {
        counts.push_back({group.glyph, static_cast<std::int64_t>(group.who.size())});
    }
    return counts;
}

std::string effect(std::string_view effectName) { return "Sent with " + std::string(effectName); }

std::string unsent(const TranscriptMessage& message) {
    if (message.isFromMe) return "You unsent a message";
    return sender(message) + " unsent a message";
}

std::string recentlyDeleted(const RecentlyDeletedInfo& info) {
    if (!info.deleteDate) return "In Recently Deleted on the phone";
    return "In Recently Deleted on the phone since " + abbreviatedDate(*info.deleteDate);
}

std::string deletedPart(const DeletedPartInfo& part) {
    if (!part.deleteDate) return std::string(deletedPartLabel);
    return std::string(deletedPartLabel) + ", " + abbreviatedDate(*part.deleteDate);
}

std::string bytes(std::int64_t count) { return formatByteCount(count); }

std::string abbreviatedDate(ArchiveDate date) {
    // ICU formatters must not be shared between threads; each thread keeps its own, made for
    // the locale and time zone in force when it first formats.
    thread_local const std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    const double seconds = secondsSince1970(date);
    // Creating the formatter can fail and leave it null, and a date that is not finite has no
    // calendar day; both give an empty string.
    if (!formatter || !std::isfinite(seconds)) return {};
    icu::UnicodeString formatted;
    // ICU counts milliseconds since 1970: 86400 seconds become 86400000, shown in English and UTC
    // as "Jan 2, 1970".
    formatter->format(static_cast<UDate>(seconds * 1000.0), formatted);
    std::string utf8;
    formatted.toUTF8String(utf8);
    return utf8;
}

}  // namespace cobaltmere::archive::MessageWording
