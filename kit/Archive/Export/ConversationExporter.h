#pragma once

#include "Archive/Export/AttachmentExport.h"
#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/TranscriptModels.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

// One conversation written out of the archive: read whole, then as a self-contained web page
// with its attachments copied beside it, or as a JSON document (ExportDocument.h). Stateless
// operations; the readers and writers run wherever their caller runs them (the application
// keeps them off the GUI thread), the builders are pure and safe on any thread.
namespace cobaltmere::archive::ConversationExporter {

// Messages are read in pages of this many, five transcript pages at a time.
inline constexpr std::int64_t pageSize = 500;

using VersionMap = std::map<std::int64_t, MessageVersions>;

// A whole conversation: every message once, oldest first in (date, id) order (reactions and
// stickers ride on their targets), and the version history of exactly the messages that are
// edited, unsent or hold more than one captured version.
struct Conversation {
    std::vector<TranscriptMessage> messages;
    VersionMap versions;
};

// The two reads an export makes. The reader supplies them; tests wrap them to count or fail.
struct Source {
    std::function<TranscriptWindow(std::span<const std::int64_t> chats, const TranscriptAnchor& anchor,
                                   TranscriptDirection direction, std::int64_t count)>
        window;
    std::function<MessageVersions(std::int64_t messageID)> versions;

    // The reader's own operations; the reader must outlive the source.
    static Source of(ArchiveReader& reader);
};

// Reads every message of the conversation (its chat ids; its own id when it lists none) page
// by page, each page anchored after the last message of the one before, so none is read twice
// and none skipped, then the versions the rule above asks for. Each read is one operation of
// the reader; other operations may run between them. The first error of any read is thrown
// unchanged and nothing is returned. An empty conversation is no error.
Conversation read(ArchiveReader& reader, const ConversationSummary& conversation);
Conversation read(const Source& source, const ConversationSummary& conversation);

// ---- The web page ----------------------------------------------------------------------------

// What one web page export produced.
struct HTMLResult {
    std::filesystem::path htmlURL;
    // Beside the page; present exactly when some shown attachment or sticker is verified in the
    // archive, even when every copy then failed.
    std::optional<std::filesystem::path> attachmentsFolder;
    AttachmentExport::Result copied;
    std::int64_t messageCount = 0;
};

// From an attachment id to the relative path of its copy ("Anna attachments/IMG_1.JPG").
using PathMap = std::map<std::int64_t, std::string>;

// The page's file name without its last extension, then " attachments".
std::string attachmentsFolderName(const std::filesystem::path& page);

// Reads the conversation, copies its verified shown attachments and stickers into the folder
// beside `page` (never over an existing file), and writes the page there atomically, replacing
// any file of that name. With `attachmentsPlace`, the attachments folder is made in that folder
// instead and the page links its copies by their absolute file URLs (a print stages the page and
// the copies apart). Throws the reader's error (nothing written, no folder made) or the
// write's std::system_error (the copies made stay; the page keeps its old content or stays
// absent). Attachments never fail the export: each failure is in `copied.failures` and the page
// shows its card.
// With FileAccess::ownerOnly the page is 0600 and the attachments folder 0700 with 0600 files.
HTMLResult writeHTML(ArchiveReader& reader, const ConversationSummary& conversation,
                     const std::filesystem::path& page, ArchiveDate now,
                     AttachmentExport::FileAccess access = AttachmentExport::FileAccess::everyone,
                     const std::filesystem::path& attachmentsPlace = {});

// The whole page: head with its style sheet, the header lines, then every message oldest first
// with day separators, names, replies, reactions, bubbles, attachments and footers. No script
// and nothing loaded from elsewhere; attachments are linked by their relative paths (file URLs for
// absolute ones). Dates in
// the current locale and time zone (ICU's defaults). Names from outside are cleaned and set apart
// from the text around them: <bdi dir="ltr"> elements in the page's text, isolate characters in its title
// and attributes (ExportNames.h). Pure.
std::string html(const ConversationSummary& conversation, const std::vector<TranscriptMessage>& messages,
                 const VersionMap& versions, const PathMap& attachmentPaths, const PathMap& motionPaths,
                 ArchiveDate now);

// Text made safe as element content and inside a double-quoted attribute: & < > " ' become
// entities, and every line break (LF, CR, CRLF) becomes "<br>". Replaced one code point at a
// time, so a quote followed by a combining mark is still replaced. Pure.
std::string escape(std::string_view text);

// Message text escaped, with its http and https links made into links (the link detector's
// matches; others stay text). Pure.
std::string linkify(std::u16string_view text);

// The page's style sheet: light and dark on screen, always light in print.
std::string_view styleSheet();

}  // namespace cobaltmere::archive::ConversationExporter
