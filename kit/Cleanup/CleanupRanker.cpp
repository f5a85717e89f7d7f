#include "Cleanup/CleanupRanker.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cobaltmere::cleanup {

namespace {

// The sentence of a counted case: the singular for exactly 1, else the digits and the plural.
std::string countedSentence(int count, const char* singular, const char* plural) {
    return count == 1 ? std::string(singular) : std::to_string(count) + plural;
}

}  // namespace

CleanupBlocker CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status status) {
    CleanupBlocker blocker(Kind::latestImportNotCompleted);
    blocker.status_ = status;
    return blocker;
}

CleanupBlocker CleanupBlocker::newerBackup(Date date) {
    CleanupBlocker blocker(Kind::newerBackup);
    blocker.date_ = date;
    return blocker;
}

CleanupBlocker CleanupBlocker::freshnessUnknown(std::string reason) {
    CleanupBlocker blocker(Kind::freshnessUnknown);
    blocker.reason_ = std::move(reason);
    return blocker;
}

CleanupBlocker CleanupBlocker::counted(Kind kind, int count) {
    CleanupBlocker blocker(kind);
    blocker.count_ = count;
    return blocker;
}

std::string CleanupBlocker::message() const {
    switch (kind_) {
    case Kind::noCompletedImport:
        return "Make an iPhone backup to check what is safe to remove. Messages captured from this Mac say nothing "
               "about what is on the phone, so nothing is marked safe until a backup is imported.";
    case Kind::latestImportNotCompleted:
        if (status_ == ImportRunSummary::Status::running) {
            return "An import is running. Wait for it to finish before deleting anything.";
        }
        return "The last import did not finish. Import the backup again before deleting anything.";
    case Kind::latestImportUnreadable:
        return "The record of the last import could not be read. Import the backup again before deleting anything.";
    case Kind::importIncomplete:
        return "The last import did not account for every message and attachment in the backup. Import the backup "
               "again before deleting anything.";
    case Kind::newerBackup: return "A newer backup exists. Import it before deleting anything.";
    case Kind::freshnessUnknown:
        return "Cobaltmere could not check the backup folder for a newer backup. Import the latest backup before "
               "deleting anything.";
    case Kind::missingAttachments:
        return countedSentence(
            count_,
            "1 attachment is not in the backup. The phone may have moved it to iCloud or deleted it. If it is in "
            "iCloud, open the conversation on the iPhone and tap it to download it, then make a new backup and "
            "import it.",
            " attachments are not in the backup. The phone may have moved them to iCloud or deleted them. If they "
            "are in iCloud, open the conversation on the iPhone and tap each one to download it, then make a new "
            "backup and import it.");
    case Kind::noBodyMessages:
        return countedSentence(count_,
                               "1 message could not be read from the backup. Cobaltmere keeps its raw data; it is "
                               "listed in Imports › Problems. It is not counted as archived.",
                               " messages could not be read from the backup. Cobaltmere keeps their raw data; they "
                               "are listed in Imports › Problems. They are not counted as archived.");
    case Kind::unarchivedMessages:
        return countedSentence(count_, "1 message from the backup is not in the archive yet. Import the backup again.",
                               " messages from the backup are not in the archive yet. Import the backup again.");
    case Kind::unverifiedAttachments:
        return countedSentence(count_,
                               "1 attachment could not be verified. It is listed in Imports › Problems. Import the "
                               "backup again to retry it.",
                               " attachments could not be verified. They are listed in Imports › Problems. Import "
                               "the backup again to retry them.");
    case Kind::motionNotArchived:
        return countedSentence(count_,
                               "1 Live Photo is archived as a still picture only; its motion is not archived yet. "
                               "Keep it on the iPhone for now.",
                               " Live Photos are archived as still pictures only; their motion is not archived yet. "
                               "Keep them on the iPhone for now.");
    case Kind::storedFilesMissing:
        return countedSentence(count_,
                               "1 attachment's stored file is missing from the archive. Run Verify archive now in "
                               "Settings › Storage.",
                               " attachments' stored files are missing from the archive. Run Verify archive now in "
                               "Settings › Storage.");
    case Kind::nothingOnPhone: return "Nothing in this conversation was on the phone in the latest backup.";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const CleanupBlocker& blocker) {
    out << "blocker " << static_cast<int>(blocker.kind());
    if (blocker.count() != 0) out << "(" << blocker.count() << ")";
    return out << ": " << blocker.message();
}

std::string CleanupStatus::label() const {
    switch (kind) {
    case Kind::safe: return "Safe to delete";
    case Kind::importNeeded: return "Import needed";
    case Kind::notArchived: return std::to_string(count) + " not archived";
    case Kind::nothingOnPhone: return "Not on phone";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const CleanupStatus& status) { return out << status.label(); }

namespace {

CleanupStatus statusOf(bool safe, const SafetyFacts& facts, int notArchived) {
    if (safe) return {CleanupStatus::Kind::safe, 0};
    if (!facts.latestImportCompleted || facts.stale) return {CleanupStatus::Kind::importNeeded, 0};
    if (notArchived <= 0) return {CleanupStatus::Kind::nothingOnPhone, 0};
    return {CleanupStatus::Kind::notArchived, notArchived};
}

}  // namespace

CleanupStatus ConversationCleanup::status() const {
    return statusOf(isSafe(), facts, (messagesOnPhone - archivedCount) + unverifiedCount + missingCount);
}

int ConversationCleanup::itemsArchived() const {
    return std::max(0, attachmentsOnPhone - unverifiedCount - missingCount) + archivedCount;
}

double ConversationCleanup::archivedFraction() const {
    const int items = itemsOnPhone();
    return items == 0 ? 0.0 : static_cast<double>(itemsArchived()) / static_cast<double>(items);
}

CleanupStanding CleanupStanding::read(CleanupReader& reader, const BackupFreshnessProbe& probe) {
    CleanupStanding standing;
    standing.latestRun = reader.latestRun();
    standing.completedRun = reader.latestCompletedRun();
    if (!standing.completedRun) {
        standing.globalBlockers = {CleanupBlocker::noCompletedImport()};
        return standing;
    }
    const ImportRunSummary& completed = *standing.completedRun;
    bool newestIsCompleted = true;
    if (!standing.latestRun) {
        // A completed run exists, so the newest row is there but does not read: its status is
        // none of the four words. Nothing proves it finished.
        standing.globalBlockers.push_back(CleanupBlocker::latestImportUnreadable());
        newestIsCompleted = false;
    } else if (standing.latestRun->id != completed.id) {
        standing.globalBlockers.push_back(CleanupBlocker::latestImportNotCompleted(standing.latestRun->status));
        newestIsCompleted = false;
    }
    const bool accountedFor = reader.completeness(completed.id).isComplete();
    if (!accountedFor) standing.globalBlockers.push_back(CleanupBlocker::importIncomplete());

    standing.freshness = probe.freshness(completed);
    switch (standing.freshness.kind()) {
    case BackupFreshness::Kind::current: break;
    case BackupFreshness::Kind::newerBackup:
        standing.globalBlockers.push_back(CleanupBlocker::newerBackup(*standing.freshness.newerBackupDate()));
        break;
    case BackupFreshness::Kind::unknown:
        standing.globalBlockers.push_back(CleanupBlocker::freshnessUnknown(standing.freshness.reason()));
        break;
    }
    standing.latestImportCompleted = newestIsCompleted && accountedFor;
    standing.stale = standing.freshness.isStale();
    return standing;
}

ConversationCleanup CleanupRanker::row(const ChatSummary& chat, const std::vector<MessageFact>& messages,
                                       const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                       bool stale, const std::vector<CleanupBlocker>& globalBlockers) {
    return row(chat, MessageCounts::of(messages), attachments, latestImportCompleted, stale, globalBlockers);
}

ConversationCleanup CleanupRanker::row(const ChatSummary& chat, const MessageCounts& messages,
                                       const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                       bool stale, const std::vector<CleanupBlocker>& globalBlockers) {
    ConversationCleanup entry;
    entry.chat = chat;
    entry.messagesOnPhone = messages.onPhone;
    entry.archivedCount = messages.archived;
    entry.noBodyCount = messages.noBody;
    entry.unarchivedCount = messages.unarchived;

    bool allVerified = true;
    int motionCount = 0;
    int goneCount = 0;
    for (const AttachmentFact& attachment : attachments) {
        if (!attachment.messageSighted || attachment.isHidden) continue;
        ++entry.attachmentsOnPhone;
        if (attachment.isStored()) entry.onPhoneBytes += attachment.totalBytes;
        if (attachment.storedFileMissing && attachment.classification() == AttachmentFact::Class::verified) {
            // Verified when it was stored, but no longer whole in the archive.
            allVerified = false;
            ++entry.unverifiedCount;
            ++goneCount;
            continue;
        }
        if (!attachment.isVerified()) allVerified = false;
        switch (attachment.classification()) {
        case AttachmentFact::Class::verified: break;
        case AttachmentFact::Class::missing:
            ++entry.missingCount;
            entry.missingBytes += attachment.totalBytes;
            break;
        case AttachmentFact::Class::hidden:
        case AttachmentFact::Class::unverified:
            ++entry.unverifiedCount;
            // Only a stored file whose companion is not archived is a Live Photo without its
            // motion; a stored file that is merely short of its declared size is unverified.
            if (attachment.isStored() && attachment.companionsArchived < attachment.companionsFound) ++motionCount;
            break;
        }
    }

    entry.blockers = globalBlockers;
    if (entry.messagesOnPhone == 0) entry.blockers.push_back(CleanupBlocker::nothingOnPhone());
    if (entry.missingCount > 0) entry.blockers.push_back(CleanupBlocker::missingAttachments(entry.missingCount));
    if (entry.noBodyCount != 0) entry.blockers.push_back(CleanupBlocker::noBodyMessages(entry.noBodyCount));
    if (entry.unarchivedCount != 0) entry.blockers.push_back(CleanupBlocker::unarchivedMessages(entry.unarchivedCount));
    if (motionCount + goneCount < entry.unverifiedCount) {
        entry.blockers.push_back(CleanupBlocker::unverifiedAttachments(entry.unverifiedCount - motionCount - goneCount));
    }
    if (motionCount > 0) entry.blockers.push_back(CleanupBlocker::motionNotArchived(motionCount));
    if (goneCount > 0) entry.blockers.push_back(CleanupBlocker::storedFilesMissing(goneCount));

    entry.facts = SafetyFacts{.allArchived = entry.archivedCount == entry.messagesOnPhone,
                              .allVerified = allVerified,
                              .hasMissing = entry.missingCount > 0,
                              .hasNoBody = entry.noBodyCount != 0,
                              .stale = stale,
                              .latestImportCompleted = latestImportCompleted,
                              .hasMessagesOnPhone = entry.messagesOnPhone != 0};
    return entry;
}

namespace {

// The attachments one of whose stored files is gone from the attachment store. Each file is
// looked at once, without being opened, by its path inside the store's folder (so the folders
// above it are walked once, not once per file); a digest that names no file counts as gone, and
// so does every file when the store's folder cannot be opened.
std::unordered_set<std::int64_t> attachmentsWithoutStoredFile(CleanupReader& reader, std::int64_t importID) {
    const archive::ArchiveLayout layout(reader.archiveRoot());
    struct Folder {
        int descriptor;
        ~Folder() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } const folder{::open(layout.blobStore().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const int store = folder.descriptor;
    std::unordered_map<std::string, bool> present;
    std::unordered_set<std::int64_t> gone;
    for (const auto& [attachmentID, text] : reader.storedFiles(importID)) {
        auto [found, inserted] = present.try_emplace(text, false);
        if (inserted && store >= 0) {
            if (const auto digest = messagesource::SHA256Digest::fromHex(text)) {
                // The store's layout (ArchiveLayout::blob): two folders named by the digest's first
                // four digits. Safe-row tests fail should the two ever part.
                const std::string& hex = digest->hex();
                char relative[2 + 1 + 2 + 1 + 64 + 1];
                std::snprintf(relative, sizeof relative, "%.2s/%.2s/%s", hex.c_str(), hex.c_str() + 2, hex.c_str());
                struct stat status {};
                found->second = ::fstatat(store, relative, &status, 0) == 0 && S_ISREG(status.st_mode);
            }
        }
        if (!found->second) gone.insert(attachmentID);
    }
    return gone;
}

}  // namespace

CleanupRanking CleanupRanker::rank() {
    return reader.connection.transaction(sqlitekit::Connection::TransactionKind::deferred, [&] {
        CleanupRanking ranking;
        const CleanupStanding standing = CleanupStanding::read(reader, freshnessProbe);
        ranking.latestRun = standing.latestRun;
        ranking.completedRun = standing.completedRun;
        ranking.freshness = standing.freshness;
        ranking.globalBlockers = standing.globalBlockers;
        if (!standing.completedRun) return ranking;

        const std::int64_t importID = standing.completedRun->id;
        const std::map<std::int64_t, MessageCounts> messagesByChat = reader.sightedMessageCounts(importID);
        const std::unordered_set<std::int64_t> gone = attachmentsWithoutStoredFile(reader, importID);
        std::unordered_map<std::int64_t, std::vector<AttachmentFact>> attachmentsByChat;
        for (AttachmentFact& attachment : reader.sightedAttachmentsUnnamed(importID)) {
            attachment.storedFileMissing = gone.contains(attachment.attachmentID);
            if (attachment.chatID) attachmentsByChat[*attachment.chatID].push_back(std::move(attachment));
        }
        std::set<std::int64_t> chatIDs;
        for (const auto& [chatID, messages] : messagesByChat) chatIDs.insert(chatID);
        const auto chats = reader.chats(chatIDs);

        static const std::vector<AttachmentFact> none;
        ranking.conversations.reserve(chats.size());
        for (const auto& [chatID, chat] : chats) {
            const auto attachments = attachmentsByChat.find(chatID);
            ranking.conversations.push_back(row(chat, messagesByChat.at(chatID),
                                                attachments == attachmentsByChat.end() ? none : attachments->second,
                                                standing.latestImportCompleted, standing.stale, standing.globalBlockers));
        }
        std::sort(ranking.conversations.begin(), ranking.conversations.end(),
                  [](const ConversationCleanup& a, const ConversationCleanup& b) {
                      if (a.onPhoneBytes != b.onPhoneBytes) return a.onPhoneBytes > b.onPhoneBytes;
                      if (a.messagesOnPhone != b.messagesOnPhone) return a.messagesOnPhone > b.messagesOnPhone;
                      return a.chat.chatID < b.chat.chatID;
                  });
        return ranking;
    });
}

const ConversationCleanup* CleanupRanking::entry(std::int64_t chatID) const {
    for (const ConversationCleanup& conversation : conversations) {
        if (conversation.chat.chatID == chatID) return &conversation;
    }
    return nullptr;
}

ConversationVerdict CleanupRanking::conversation(const std::set<std::int64_t>& chatIDs) const {
    return verdicts({chatIDs}).front();
}

std::vector<ConversationVerdict> CleanupRanking::verdicts(const std::vector<std::set<std::int64_t>>& groups) const {
    std::unordered_map<std::int64_t, std::size_t> positions;
    positions.reserve(conversations.size());
    for (std::size_t index = 0; index < conversations.size(); ++index) {
        positions.emplace(conversations[index].chat.chatID, index);
    }
    std::vector<ConversationVerdict> result;
    result.reserve(groups.size());
    for (const std::set<std::int64_t>& chatIDs : groups) {
        std::vector<std::size_t> held;
        for (const std::int64_t chatID : chatIDs) {
            if (const auto found = positions.find(chatID); found != positions.end()) held.push_back(found->second);
        }
        std::sort(held.begin(), held.end());
        result.push_back(verdictOf(held));
    }
    return result;
}

ConversationVerdict CleanupRanking::verdictOf(const std::vector<std::size_t>& held) const {
    ConversationVerdict verdict;
    verdict.blockers = globalBlockers;
    std::map<CleanupBlocker::Kind, int> ownCounts;
    bool allSafe = true;
    SafetyFacts combined{.latestImportCompleted = true};
    for (const std::size_t position : held) {
        const ConversationCleanup& entry = conversations[position];
        verdict.chatIDs.push_back(entry.chat.chatID);
        allSafe = allSafe && entry.isSafe();
        combined.stale = combined.stale || entry.facts.stale;
        combined.latestImportCompleted = combined.latestImportCompleted && entry.facts.latestImportCompleted;
        verdict.onPhoneBytes += entry.onPhoneBytes;
        verdict.missingCount += entry.missingCount;
        verdict.missingBytes += entry.missingBytes;
        verdict.unverifiedCount += entry.unverifiedCount;
        verdict.messagesOnPhone += entry.messagesOnPhone;
        verdict.archivedCount += entry.archivedCount;
        verdict.attachmentsOnPhone += entry.attachmentsOnPhone;
        verdict.itemsOnPhone += entry.itemsOnPhone();
        verdict.itemsArchived += entry.itemsArchived();
        for (const CleanupBlocker& blocker : entry.blockers) {
            if (!blocker.isGlobal()) ownCounts[blocker.kind()] += std::max(blocker.count(), 1);
        }
    }
    if (verdict.chatIDs.empty()) {
        // Nothing of it was on the phone; the standing still says whether an import would help.
        allSafe = false;
        combined.latestImportCompleted = globalBlockers.empty();
        ownCounts[CleanupBlocker::Kind::nothingOnPhone] = 1;
    }
    for (const auto& [kind, count] : ownCounts) {
        verdict.blockers.push_back(kind == CleanupBlocker::Kind::nothingOnPhone ? CleanupBlocker::nothingOnPhone()
                                                                                : CleanupBlocker::counted(kind, count));
    }
    verdict.isSafe = allSafe;
    verdict.status = statusOf(allSafe, combined,
                              (verdict.messagesOnPhone - verdict.archivedCount) + verdict.unverifiedCount +
                                  verdict.missingCount);
    verdict.archivedFraction = verdict.itemsOnPhone == 0
                                   ? 0.0
                                   : static_cast<double>(verdict.itemsArchived) /
                                         static_cast<double>(verdict.itemsOnPhone);
    return verdict;
}

}  // namespace cobaltmere::cleanup
