/*
 * Turns a span of messages into list rows: separators, and messages with their place in a run.
 * items() first works out each message's presentation and start of day, then makes one pass in
 * which neighbours are compared by those values, by sender and by time. The presentation matters
 * there only because some kinds stand outside runs. Nothing is kept between calls, so rows at the
 * edges of the span know nothing of messages beyond it.
 */
#include "Views/Transcript/TranscriptLayout.h"

#include "Views/Transcript/DayCalendar.h"

#include <unicode/calendar.h>
#include <unicode/uchar.h>

namespace cobaltmere::app {

using archive::TranscriptMessage;

namespace {

// Only absent or zero-length text is empty here. A single space is not, so an app message holding
// one goes on to the body tests.
bool isEmptyText(const std::optional<std::u16string>& text) { return !text || text->empty(); }

bool hasShownAttachment(const TranscriptMessage& message) {
    for (const archive::AttachmentInfo& attachment : message.attachments)
        if (!attachment.isHidden) return true;
    return false;
}

// A character that survives the cleaning of a text piece (placeholders removed, white space and
// line breaks trimmed), counted as the reader counts them.
bool hasVisibleCharacter(std::u16string_view text) {
    for (const char16_t unit : text) {
        // Tabs, line breaks and U+0085 have the control category in Unicode, not a separator one,
        // so the category test below would let them count as visible.
        if (unit == 0xFFFC || unit == u'\t' || (unit >= 0x000A && unit <= 0x000D) || unit == 0x0085) continue;
        // Works on single UTF-16 units: half of a surrogate pair has the surrogate category, so an
        // emoji counts as visible without being decoded.
        const auto type = static_cast<UCharCategory>(u_charType(unit));
        if (type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) continue;
        return true;
    }
    return false;
}

// The body tests, after the kinds that decide on their own. A shown attachment or a visible
// character always makes a segment, so only the rest pay for working the segments out.
MessagePresentation fallback(const TranscriptMessage& message) {
    // The body state outranks what can be drawn: an undecodable message is shown as such even if
    // it has a shown attachment.
    if (message.bodyState == "undecodable") return MessagePresentation::undecodable;
    if (message.bodyState == "no_body") return MessagePresentation::noBody;
    if (hasShownAttachment(message) || (message.text && hasVisibleCharacter(*message.text)))
        return MessagePresentation::content;
    // Reached by messages with, say, only white space or hidden attachments; here pieces()
    // decides.
    if (message.pieces().empty()) return MessagePresentation::emptyMessage;
    return MessagePresentation::content;
}

// Messages of these kinds never join a run, and items() leaves their name, avatar and time flags
// off.
bool standsAlone(MessagePresentation presentation) {
    return presentation == MessagePresentation::system || presentation == MessagePresentation::orphanTapback;
}

// Signed: if the dates run backwards the result is negative, which stays below both gap limits.
double secondsBetween(const TranscriptMessage& earlier, const TranscriptMessage& later) {
    return (later.date - earlier.date).count();
}

}  // namespace

MessagePresentation presentationOf(const TranscriptMessage& message) {
    const std::string& kind = message.kind;
    if (message.isUnsent && kind != "system" && kind != "tapback") return MessagePresentation::unsent;
    if (kind == "tapback") return MessagePresentation::orphanTapback;
    if (kind == "system") return MessagePresentation::system;
    if (kind == "sticker") return MessagePresentation::sticker;
    if (kind == "location") return MessagePresentation::location;
    // Audio without a shown attachment is not settled here and falls through to the body tests.
    if (kind == "audio" && hasShownAttachment(message)) return MessagePresentation::audio;
    if (kind == "app" && isEmptyText(message.text) && !hasShownAttachment(message)) return MessagePresentation::app;
    return fallback(message);
}

std::vector<MessageSegment> MessageSegment::segments(const TranscriptMessage& message) {
    std::vector<MessageSegment> segments;
    std::vector<archive::MessagePiece> pieces = message.pieces();
    segments.reserve(pieces.size());
    for (archive::MessagePiece& piece : pieces) {
        if (const auto* text = piece.asText()) {
            segments.emplace_back(Text{text->text, text->partIndex});
        } else {
            // A piece that is not text is taken to be an attachment; a third kind of piece would
            // need its own branch here.
            segments.emplace_back(*piece.asAttachment());
        }
    }
    return segments;
}

// The prefix keeps the two number ranges apart: part 3 is "t3" and attachment 3 is "a3".
std::string MessageSegment::id() const {
    if (const Text* segment = text()) return "t" + std::to_string(segment->index);
    return "a" + std::to_string(attachment()->id);
}

std::string messageRowID(std::int64_t messageID) { return "m" + std::to_string(messageID); }

// The prefix also keeps a separator distinct from the message it precedes: for message 42 the rows
// are "d42" and "m42".
std::string separatorRowID(std::int64_t messageID) { return "d" + std::to_string(messageID); }

namespace TranscriptLayoutBuilder {

std::vector<TranscriptItem> items(std::span<const TranscriptMessage> messages, bool isGroup, bool leadingSeparator,
                                  const icu::Calendar& calendar) {
    std::vector<TranscriptItem> rows;
    const std::size_t count = messages.size();
    if (count == 0) return rows;

    DayCalendar days(calendar);
    std::vector<MessagePresentation> presentations;
    std::vector<archive::ArchiveDate> dayStarts;
    presentations.reserve(count);
    dayStarts.reserve(count);
    for (const TranscriptMessage& message : messages) {
        presentations.push_back(presentationOf(message));
        dayStarts.push_back(days.startOfDay(message.date));
    }

    // Expects neighbours in display order, a before b. Sender handles are compared only for
    // incoming messages; two from the owner match without that.
    const auto continuesRun = [&](std::size_t a, std::size_t b) {
        if (standsAlone(presentations[a]) || standsAlone(presentations[b])) return false;
        const TranscriptMessage& earlier = messages[a];
        const TranscriptMessage& later = messages[b];
        if (earlier.isFromMe != later.isFromMe) return false;
        if (!earlier.isFromMe) {
            if (earlier.sender.has_value() != later.sender.has_value()) return false;
            if (earlier.sender && earlier.sender->handleID != later.sender->handleID) return false;
        }
        // Both limits count: 120 seconds apart still joins and 121 does not, while 23:59:40 and
        // 00:00:10 are only 30 seconds apart but fall on different days.
        return secondsBetween(earlier, later) <= runGapSeconds && dayStarts[a] == dayStarts[b];
    };
    const auto startsSection = [&](std::size_t i) {
        if (i == 0) return leadingSeparator;
        // A pause of exactly 3600 seconds gets no separator. Between 120 and 3600 seconds the run
        // ends but the section goes on.
        return dayStarts[i - 1] != dayStarts[i] || secondsBetween(messages[i - 1], messages[i]) > sectionGapSeconds;
    };

    // A guess at one separator per eight messages: 80 messages reserve 90 rows. More separators
    // only cost a reallocation.
    rows.reserve(count + count / 8);
    // Carried from one turn to the next, so each boundary is tested once: it ends the run of the
    // message above and puts the separator before the one below.
    bool nextStartsSection = startsSection(0);
    for (std::size_t i = 0; i < count; ++i) {
        const TranscriptMessage& message = messages[i];
        const bool hasSeparator = nextStartsSection;
        if (hasSeparator) rows.push_back({separatorRowID(message.id), TranscriptItem::Separator{message.date}});
        const bool joinsPrevious = i > 0 && !hasSeparator && continuesRun(i - 1, i);
        nextStartsSection = i + 1 < count && startsSection(i + 1);
        const bool joinsNext = i + 1 < count && !nextStartsSection && continuesRun(i, i + 1);

        MessageLayout layout;
        layout.isGroup = isGroup;
        // Messages from one sender at 0, 60 and 300 seconds of the same day become first, last and
        // alone, as the second gap is 240 seconds.
        layout.position = joinsPrevious ? (joinsNext ? RunPosition::middle : RunPosition::last)
                                        : (joinsNext ? RunPosition::first : RunPosition::alone);
        if (!standsAlone(presentations[i])) {
            // The name goes on the message that opens a run, avatar and time on the one that
            // closes it; a message alone in its run is both.
            const bool endsRun = layout.position == RunPosition::last || layout.position == RunPosition::alone;
            const bool beginsRun = layout.position == RunPosition::alone || layout.position == RunPosition::first;
            layout.showsTimestamp = endsRun;
            if (isGroup && !message.isFromMe) {
                layout.showsSenderName = beginsRun;
                layout.showsAvatar = endsRun;
            }
        }
        rows.push_back({messageRowID(message.id), TranscriptItem::Message{message, layout}});
    }
    return rows;
}

}  // namespace TranscriptLayoutBuilder

}  // namespace cobaltmere::app
