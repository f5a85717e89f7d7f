#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The values with which the archive reader pages through a transcript (anchor, direction,
// window) and reports the history of one message (captured versions and the phone's own edit
// history). Immutable once made, sharing nothing: any thread may hold, copy and compare them.
namespace cobaltmere::archive {

// Where a transcript page is anchored: a message, a date, the newest or the oldest end.
class TranscriptAnchor {
public:
    enum class Kind { message, date, newest, oldest };

    static TranscriptAnchor message(std::int64_t messageID) { return TranscriptAnchor(MessageID{messageID}); }
    // The date is kept exactly (the stored double), so an anchor made from a message's date
    // finds that message again.
    static TranscriptAnchor date(ArchiveDate date) { return TranscriptAnchor(date); }
    static TranscriptAnchor newest() { return TranscriptAnchor(Newest{}); }
    static TranscriptAnchor oldest() { return TranscriptAnchor(Oldest{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The message id of a message anchor; absent for the other kinds.
    std::optional<std::int64_t> messageID() const;
    // The date of a date anchor; absent for the other kinds.
    std::optional<ArchiveDate> date() const;

    // Same kind and equal payload: the same message id, or exactly the same instant.
    friend bool operator==(const TranscriptAnchor&, const TranscriptAnchor&) = default;

private:
    struct MessageID {
        std::int64_t id;
        friend bool operator==(const MessageID&, const MessageID&) = default;
    };
    struct Newest {
        friend bool operator==(const Newest&, const Newest&) = default;
    };
    struct Oldest {
        friend bool operator==(const Oldest&, const Oldest&) = default;
    };
    // In the order of Kind.
    using Value = std::variant<MessageID, ArchiveDate, Newest, Oldest>;
    explicit TranscriptAnchor(Value value) : value_(value) {}
    Value value_;
};

// Which way a page extends from its anchor.
enum class TranscriptDirection { before, after, around };

// One page of a transcript.
struct TranscriptWindow {
    // Oldest first: ascending date, then ascending id.
    std::vector<TranscriptMessage> messages{};
    // More of the transcript lies before the first / after the last message of the page.
    bool hasMoreBefore = false;
    bool hasMoreAfter = false;
    // The position in `messages` at which the anchor lies, when the reader gives one.
    std::optional<std::int64_t> anchorIndex{};

    // No messages, both flags false, no anchor index.
    bool isEmpty() const { return messages.empty() && !hasMoreBefore && !hasMoreAfter && !anchorIndex; }

    friend bool operator==(const TranscriptWindow&, const TranscriptWindow&) = default;
};

// One version of a message that the archive captured.
struct MessageVersionInfo {
    std::int64_t id = 0;
    // Larger for a later version of the same message.
    std::int64_t seq = 0;
    // As shown: without the placeholder characters that mark attachments.
    std::optional<std::u16string> text{};
    // "ok", "empty", "undecodable" or "no_body".
    std::string bodyState = "ok";
    // The import run that captured it; 0 for a version a maintenance run appended.
    std::int64_t importID = 0;
    std::optional<std::int64_t> maintenanceID{};
    // The start of its import run, or the end of its maintenance run.
    std::optional<ArchiveDate> capturedAt{};

    friend bool operator==(const MessageVersionInfo&, const MessageVersionInfo&) = default;
};

// One entry of the edit history the phone keeps inside a message.
struct PhoneEditRecord {
    std::optional<std::u16string> text{};
    std::optional<ArchiveDate> date{};

    friend bool operator==(const PhoneEditRecord&, const PhoneEditRecord&) = default;
};

// Every captured version of one message, newest first, and the phone's edit history of it.
struct MessageVersions {
    std::vector<MessageVersionInfo> captured{};
    std::vector<PhoneEditRecord> phoneHistory{};

    friend bool operator==(const MessageVersions&, const MessageVersions&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const TranscriptAnchor& anchor);
std::ostream& operator<<(std::ostream& out, TranscriptDirection direction);
std::ostream& operator<<(std::ostream& out, const TranscriptWindow& window);

}  // namespace cobaltmere::archive
