#pragma once

#include "Archive/Export/ConversationExporter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The JSON form of one exported conversation, "cobaltmere.conversation.v1": a file format that
// leaves the program, so every key, its type and whether it may be missing are fixed here.
// Keys are written sorted; a value that is missing is left out, never written as null; dates
// are seconds since 1970 as numbers; texts are UTF-8. Names from outside are cleaned and never
// isolated (ExportNames.h).
namespace cobaltmere::archive::ConversationExporter {

inline constexpr std::string_view documentFormat = "cobaltmere.conversation.v1";

// A document that could not be read back: malformed JSON, a required key missing or null, or a
// value of the wrong type. what() names the key.
class DocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Document {
    struct Person {
        // The contact name, else the address in display form, cleaned (ExportNames.h).
        std::string name;
        std::string address;
        friend bool operator==(const Person&, const Person&) = default;
    };
    struct Motion {
        std::string name;
        std::int64_t bytes = 0;
        std::string sha256;
        friend bool operator==(const Motion&, const Motion&) = default;
    };
    struct Attachment {
        std::string name;
        std::string kind;
        std::int64_t bytes = 0;
        std::optional<std::string> sha256;
        std::optional<std::string> state;
        bool isSticker = false;
        std::optional<std::string> note;
        std::optional<Motion> livePhotoMotion;
        friend bool operator==(const Attachment&, const Attachment&) = default;
    };
    struct Reaction {
        std::string reaction;
        std::string glyph;
        std::string from;
        double date = 0;
        friend bool operator==(const Reaction&, const Reaction&) = default;
    };
    struct Version {
        std::int64_t seq = 0;
        std::optional<std::string> text;
        std::string bodyState;
        std::optional<double> capturedAt;
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct Message {
        std::int64_t id = 0;
        std::string guid;
        double date = 0;
        std::string from;
        bool isFromMe = false;
        std::string service;
        std::string kind;
        std::string bodyState;
        std::optional<std::string> text;
        std::optional<std::string> caption;
        std::vector<Attachment> attachments;
        std::vector<Reaction> reactions;
        std::optional<std::string> replyTo;
        bool edited = false;
        bool unsent = false;
        std::optional<std::string> effect;
        bool notDelivered = false;
        std::optional<double> recentlyDeleted;
        std::vector<std::int64_t> deletedParts;
        std::vector<Version> versions;
        std::vector<std::string> phoneEditHistory;
        friend bool operator==(const Message&, const Message&) = default;
    };

    std::string format{documentFormat};
    double exportedAt = 0;
    std::string conversation;
    bool isGroup = false;
    std::vector<std::string> services;
    std::vector<Person> participants;
    std::vector<Message> messages;

    friend bool operator==(const Document&, const Document&) = default;
};

// The document of the conversation's messages in the order given, with the versions read for
// some of them. Never fails; every missing value has its rule ("Unknown sender", empty arrays,
// a key left out). Pure; any thread.
Document document(const ConversationSummary& conversation, const std::vector<TranscriptMessage>& messages,
                  const VersionMap& versions, ArchiveDate now);

// Pretty-printed UTF-8 JSON with every object's keys sorted and slashes unescaped. A date that
// is not a finite number fails with DocumentError instead of being written as null. Pure.
std::string jsonData(const Document& document);

// Reads the conversation, builds and encodes its document, and writes it to `file` atomically
// (the file holds its old content or the whole document). Returns the number of messages.
// Throws the reader's error, DocumentError, or the write's std::system_error.
std::int64_t writeJSON(ArchiveReader& reader, const ConversationSummary& conversation,
                       const std::filesystem::path& file, ArchiveDate now);

// Reads a document back: every key that is always written is required with its type (integers
// within 64 bits); keys that may be missing may also be null; keys the format does not know are
// ignored, and "format" may hold any text, so documents of later versions still read. Throws
// DocumentError. Pure; any thread.
Document decode(std::string_view bytes);

}  // namespace cobaltmere::archive::ConversationExporter
