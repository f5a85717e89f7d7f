#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The statements behind transcript windows, message resolution and the attachment lookup, in
// one place so that the reader runs them and the tests read their query plans. Id lists are
// written in as decimal numbers; guids and digests are bound, one "?" each.
namespace cobaltmere::archive::TranscriptSQL {

// ---- Windows ----

// The message column list (ends with one space); see ArchiveReader::messageColumnsSQL().
const std::string& messageColumns();
// A message is part of a transcript unless it is a reaction or sticker placed on a message the
// archive holds.
std::string_view visibility();
// Column list, "FROM message m WHERE ", the chats' condition on m.chat_id, " AND ", visibility;
// a window statement is this, an optional key condition, and an order with its limit.
std::string windowHead(std::span<const std::int64_t> chatIDs);
// Key conditions, each binding the key's date and id.
inline constexpr std::string_view beforeKey = " AND (m.date, m.id) < (?, ?)";
inline constexpr std::string_view afterKey = " AND (m.date, m.id) > (?, ?)";
inline constexpr std::string_view fromKey = " AND (m.date, m.id) >= (?, ?)";
// Orders, each binding the limit.
inline constexpr std::string_view newestFirst = " ORDER BY m.date DESC, m.id DESC LIMIT ?";
inline constexpr std::string_view oldestFirst = " ORDER BY m.date ASC, m.id ASC LIMIT ?";
// The key of a message anchor; binds the id.
inline constexpr std::string_view anchorKey = "SELECT date, id FROM message WHERE id = ?";
// One message by id; binds the id.
std::string oneMessage();
// The attributed body of a message's latest version; binds the message id.
inline constexpr std::string_view rawBody =
    "SELECT attributed_body AS body FROM message_version\nWHERE message_id = ? ORDER BY seq DESC LIMIT 1";
// One message's date; binds the id.
inline constexpr std::string_view messageDate = "SELECT date FROM message WHERE id = ?";
// The first and last date of the chats' messages.
std::string dateRange(std::span<const std::int64_t> chatIDs);

// ---- Resolution ----

// Whether a message reads as unsent: the phone recorded its retraction, or its latest version is
// empty while an earlier one had text (an unsend that only a later import saw, which leaves the
// row's retraction date unset). A latest body that could not be read, or that the phone no longer
// had, says nothing of an unsend: such a message shows as unreadable, not as unsent. `message` and `latest` are the aliases of the message row and of
// its latest version in the caller's statement (no version: the retraction date alone decides).
// Every reader that says "unsent" asks this; the archive keeps the earlier text in its versions.
std::string unsent(std::string_view message, std::string_view latest);

// Each message's latest version with the number of its versions and whether it reads as unsent.
std::string latestVersions(std::string_view messageIDs);
// The parts of the given versions, by version and part index.
std::string parts(std::string_view versionIDs);
// Each message's Recently Deleted row of the latest run that saw it there.
std::string recentlyDeleted(std::string_view messageIDs);
// Every Recently Deleted part of the messages.
std::string deletedParts(std::string_view messageIDs);
// The reactions and stickers placed on `count` bound guids, oldest first.
std::string reactions(std::size_t count);
// The messages of `count` bound guids, with their latest text, for reply quotes.
std::string replies(std::size_t count);

// ---- Attachments ----

// The attachments matching `whereClause` (a condition on attachment a), with their current state,
// newest link's digest and that digest's stored copy (whether the store lists it, its byte count
// and kind), by message then attachment id.
std::string attachments(std::string_view whereClause);
// The same rows, each with its carrying message's chat_id, date, is_from_me and sender (all null
// when the message is not in the archive), for the gallery.
std::string attachmentsWithMessages(std::string_view whereClause);
inline constexpr std::string_view anyCompanion = "SELECT EXISTS (SELECT 1 FROM attachment_companion)";
inline constexpr std::string_view anyAlias = "SELECT EXISTS (SELECT 1 FROM attachment_alias)";
// The companions of the newest run that recorded any, per attachment, by name.
std::string companions(std::string_view attachmentIDs);
// The same for every attachment of the archive.
std::string everyCompanion();
// The alias guids of the attachments, in table order.
std::string aliases(std::string_view attachmentIDs);
// The alias guids of every attachment of the archive, in table order.
std::string_view everyAlias();

}  // namespace cobaltmere::archive::TranscriptSQL
