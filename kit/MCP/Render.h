#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Search/SearchHit.h"
#include "MCP/JSONValue.h"

#include <cstddef>
#include <optional>
#include <string>

// The JSON shapes in which the archive's records reach assistants: a person, a conversation as
// the list shows it, a conversation's head, an attachment, a message, and the excerpt of a
// search hit. Pure functions of their argument: they build a fresh value, never fail, and are
// safe from any thread. A member that does not apply is left out, never written as null,
// unless its shape admits null (then it is always present). No message text leaves this file
// except in a message's own members and a hit's excerpt.
namespace cobaltmere::mcp::Render {

// Cuts of the texts inside the shapes, in user-perceived characters.
inline constexpr std::size_t replyQuoteChars = 160;
inline constexpr std::size_t markedExcerptChars = 300;
inline constexpr std::size_t plainExcerptChars = 120;

// "Messages the phone joined to no conversation.": the note of the pseudo-conversation.
extern const std::string_view unfiledNote;

// A date of the archive in the server's one date form. Dates outside what the clock holds
// (before 1678 or after 2261) are written as the nearest it holds.
JSONValue date(archive::ArchiveDate date);
JSONValue date(const std::optional<archive::ArchiveDate>& date);
JSONValue date(search::SearchHit::Instant date);
// The instant `date` writes for an archive date, for comparing with an assistant's bounds at
// the precision it was written.
std::chrono::system_clock::time_point instant(archive::ArchiveDate date);

// {"name": contact name or null, "shown_as": the name, else the address's display form,
// "address": as stored}. An empty contact name counts as a name.
JSONValue person(const archive::Participant& participant);

// "id", "name", "is_group", "participants", "services", "last_message_date" (or null),
// "message_count", "attachments_missing", "archived_attachment_bytes"; "former_names" only when
// there are some, "note" only for the pseudo-conversation.
JSONValue conversation(const archive::ConversationSummary& summary);
// The first four members of the conversation shape: "id", "name", "is_group", "participants".
JSONValue conversationHeader(const archive::ConversationSummary& summary);

// "id", "message_id", "file_name" (the transfer name, else the guid), "kind", "mime_type" (or
// null), "bytes" (stored size, else declared size), "state" (or null), "verified",
// "missing_from_backup" (the state is exactly "missing"); "live_photo" only for a Live Photo,
// "sha256" only for a verified attachment with a digest.
JSONValue attachment(const archive::AttachmentInfo& attachment);

// The message shape: "id", "date", "from" ("me", a person or null), "service", "kind", "text"
// (cut at `textCap` characters, or null) and, only where they apply, "text_truncated",
// "body_state" (when not "ok"), "edited" with "versions", "unsent" with "unsent_at",
// "reply_to", "reactions", "attachments" (the message's own, then its stickers, those the
// Messages database marked hidden left out), "effect", "app", "event" and
// "recently_deleted_on_phone".
JSONValue message(const archive::TranscriptMessage& message, std::size_t textCap);

// The excerpt of a search hit: its marked snippet (matches between ⟦ and ⟧) cut at 300
// characters when it has a match; otherwise, with `fullText`, the message's text trimmed of
// white space and cut at 120 characters; otherwise nothing. Nothing as well for a hit whose
// text is absent or blank.
std::optional<std::string> snippet(const search::SearchHit& hit, bool fullText);

}  // namespace cobaltmere::mcp::Render
