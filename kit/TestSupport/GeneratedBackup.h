#pragma once

#include "TestSupport/SyntheticBackup.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace cobaltmere::testsupport {

// The shape of a generated backup: how many messages over how many chats, how many
// attachments, the seed of the text, and the password (none for a plain backup).
struct GeneratedBackupPlan {
    std::int64_t messages = 2'000;
    std::int64_t chats = 20;
    // At most one per message; every attachment sits on a message of its own.
    std::int64_t attachments = 40;
    std::uint32_t seed = 1;
    std::optional<std::string> password = std::string("generated backup");
    // Chats (numbered from 0, as below) that the phone no longer holds: each is written without
    // its chat row, its messages and their attachments, as after the owner deleted the
    // conversation. Every other row keeps its row id, guid and text, so a plan that differs from
    // another only here is a later backup of the same phone.
    std::set<std::int64_t> leftOutChats;
    // The backup's date (Info.plist's "Last Backup Date", the manifest's date, and Status.plist's
    // date ten seconds before); by default the synthetic backup's own.
    std::optional<messagesource::Date> backupDate;
    // Message texts in Chinese and Japanese, written without spaces, in place of English words.
    bool cjkText = false;
};

// What a generator wrote (left-out chats and what they held not included), counted as it wrote it, so that a test can hold an import's report
// against it without asking the code under test.
struct GeneratedBackupFacts {
    std::int64_t messages = 0;
    std::int64_t chats = 0;
    std::int64_t groupChats = 0;
    std::int64_t handles = 0;
    // Reactions (associated message type 2000 to 2005), with a text.
    std::int64_t tapbacks = 0;
    // Group events: a member added (item type 1) or the group renamed (item type 2), no text.
    std::int64_t groupEvents = 0;
    // Unsent: no text, edited and retracted dates.
    std::int64_t unsent = 0;
    // Edited: a text and an edited date.
    std::int64_t edited = 0;
    // In Recently Deleted only: joined to their chat through chat_recoverable_message_join.
    std::int64_t recentlyDeleted = 0;
    // Replies in a thread (a thread originator guid).
    std::int64_t replies = 0;
    // Messages whose text holds one web address.
    std::int64_t links = 0;

    std::int64_t attachments = 0;
    // Attachment rows whose file is in the backup and is shown (photos, Live Photo stills).
    std::int64_t attachmentsShownPresent = 0;
    // Hidden attachments (app payloads) whose file is in the backup.
    std::int64_t attachmentsHiddenPresent = 0;
    // Hidden attachments without a file.
    std::int64_t attachmentsHiddenAbsent = 0;
    // Shown attachments whose file the backup lacks, and their declared sizes.
    std::int64_t attachmentsMissing = 0;
    std::int64_t bytesMissing = 0;
    // Present attachments whose content another present attachment has too: the present ones
    // less their distinct contents.
    std::int64_t attachmentsSharingContent = 0;
    // Bytes of every present attachment file, each attachment counted once.
    std::int64_t attachmentBytes = 0;
    // Live Photos: a still with its motion file ("IMG_<n>.MOV") beside it.
    std::int64_t livePhotos = 0;
    std::int64_t livePhotoMotionBytes = 0;
    // Every distinct content the backup holds for attachments and their motion files, as
    // lower-case SHA-256 hex, with its size.
    std::map<std::string, std::int64_t> contents;
};

// Writes an encrypted (or plain) iPhone backup of a whole Messages history, quickly and the same
// way for the same plan: an sms.db written in one transaction with prepared statements, and each
// attachment a small file in MediaDomain, many sharing their content.
//
// Message i (from 0) of n is, in this order of precedence: the carrier of an attachment (every
// (n / attachments)-th message, text U+FFFC); a reaction to message i - 1 (i % 53 == 7); a group
// event (i % 97 == 11 adds a member, i % 97 == 50 renames); unsent (i % 41 == 5); edited
// (i % 37 == 3); in Recently Deleted only (i % 61 == 13); a reply (i % 31 == 19); a text with a
// web address (i % 29 == 17); else a plain text. Chat of message i: i % chats; every fifth chat
// (c % 5 == 4) is a group of three. Attachment j by j % 20: 0 missing, 1 hidden with its file,
// 2 hidden without, 3 a Live Photo, otherwise a photo whose content is number j % p of a pool
// of p = max(1, attachments / 4), so that photos share contents.
class GeneratedBackup {
public:
    GeneratedBackup() = delete;

    // Writes the backup into `folder` (through SyntheticBackup) and returns what it holds. The
    // sms.db is made in `scratch` first and removed afterwards. Throws std::runtime_error.
    static GeneratedBackupFacts write(const GeneratedBackupPlan& plan, const std::filesystem::path& folder,
                                      const std::filesystem::path& scratch);

    // Writes only the phone's Messages database for the plan to `path` (which must not exist),
    // filling the attachment-related facts as write() would; `backup`, when given, receives the
    // attachment files.
    static GeneratedBackupFacts writeMessagesDatabase(const GeneratedBackupPlan& plan, const std::filesystem::path& path,
                                                      SyntheticBackup* backup = nullptr);

    // The guid of message i of a plan with this seed.
    static std::string messageGUID(std::uint32_t seed, std::int64_t index);
};

}  // namespace cobaltmere::testsupport
