/*
 * Judges which chats can be deleted from a phone, and gives the reasons that block the others.
 * CleanupRanker::rank first has CleanupStanding::read settle how each phone's imports stand, then
 * builds one entry per chat and phone with row, merges a chat's entries across phones with
 * acrossPhones, and sorts the result. CleanupRanking::verdicts later folds the entries of several
 * chats into one conversation. Two ways of combining must be kept apart: across phones the largest
 * count wins, as it is the same chat, while across chats the counts add up. The declaration order
 * of CleanupBlocker::Kind drives the sorting and the split between global and own blockers.
 */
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
    // The plural text must begin with its own space, because the digits are joined straight to it:
    // 3 and " messages ..." give "3 messages ...". A count of 0 takes the plural too.
    return count == 1 ? std::string(singular) : std::to_string(count) + plural;
}

}  // namespace

CleanupBlocker CleanupBlocker::latestImportNotCompleted(ImportRunSummary::Status status) {
    CleanupBlocker blocker(Kind::latestImportNotCompleted);
    // The status picks the sentence in message() and takes part in equality, so a running and a
    // failed import are two different blockers.
    blocker.status_ = status;
    return blocker;
}

CleanupBlocker CleanupBlocker::newerBackup(Date date) {
    CleanupBlocker blocker(Kind::newerBackup);
    // The date is not shown in the message but counts in equality: newer backups of two different
    // dates are distinct blockers to addBlocker and to the every-phone test in
    // CleanupStanding::read.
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
    // The count has to be nonzero, since addBlocker takes 0 as the mark of an uncounted blocker
    // and would then compare whole values instead of kinds.
    blocker.count_ = count;
    return blocker;
}

std::string CleanupBlocker::message() const {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a Kind is added.
    switch (kind_) {
    case Kind::noCompletedImport:
        return "Make an iPhone backup to check what is safe to remove. Messages captured from this Mac say nothing "
               "about what is on the phone, so nothing is marked safe until a backup is imported.";
    case Kind::latestImportNotCompleted:
        // Only a running import is worth waiting for. Every other status, and an empty status_,
        // which compares unequal to running, falls through to the advice to import again.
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
    // Reached only when kind_ holds a value that is none of the enumerators.
    return {};
}

std::ostream& operator<<(std::ostream& out, const CleanupBlocker& blocker) {
    // The kind is printed as its position in the enum, so the text shifts when cases are
    // reordered. Three missing attachments print as "blocker 6(3): 3 attachments are not in the
    // backup...".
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

// Shared by ConversationCleanup::status and CleanupRanking::verdictOf, so a chat and a
// conversation get their label by the same order of tests. Of the facts it reads only
// latestImportCompleted and stale.
CleanupStatus statusOf(bool safe, const SafetyFacts& facts, int notArchived) {
    if (safe) return {CleanupStatus::Kind::safe, 0};
    // Tested before the counts: while the import is unfinished or out of date, the counts may not
    // match what the phone holds now, so asking for an import comes first, even if nothing was on
    // the phone.
    if (!facts.latestImportCompleted || facts.stale) return {CleanupStatus::Kind::importNeeded, 0};
    if (notArchived <= 0) return {CleanupStatus::Kind::nothingOnPhone, 0};
    return {CleanupStatus::Kind::notArchived, notArchived};
}

}  // namespace

CleanupStatus ConversationCleanup::status() const {
    // Messages and attachments go into one number. With 10 messages of which 8 are archived, 1
    // unverified and 2 missing attachments, it is 2 + 1 + 2, shown as "5 not archived".
    return statusOf(isSafe(), facts, (messagesOnPhone - archivedCount) + unverifiedCount + missingCount);
}

int ConversationCleanup::itemsArchived() const {
    // The clamp matters after acrossPhones, where each count is a maximum that may come from a
    // different phone. If one phone has 5 attachments with 3 unverified and another has 5 with 3
    // missing, the merged entry gives 5 - 3 - 3 = -1, which must not eat into the archived
    // messages.
    return std::max(0, attachmentsOnPhone - unverifiedCount - missingCount) + archivedCount;
}

double ConversationCleanup::archivedFraction() const {
    const int items = itemsOnPhone();
    return items == 0 ? 0.0 : static_cast<double>(itemsArchived()) / static_cast<double>(items);
}

namespace {

// Adds a blocker to a chat's list: a counted kind once, with the largest count; any other once.
void addBlocker(std::vector<CleanupBlocker>& blockers, const CleanupBlocker& blocker) {
    // A count of 0 marks an uncounted blocker; those are matched below by whole value instead of
    // by kind.
    if (blocker.count() != 0) {
        for (CleanupBlocker& held : blockers) {
            if (held.kind() == blocker.kind()) {
                // The larger count replaces the smaller and is not added to it, because the same
                // chat seen on two phones would otherwise be counted twice: 3 held and 5 offered
                // leaves 5.
                if (blocker.count() > held.count()) held = blocker;
                return;
            }
        }
    } else if (std::find(blockers.begin(), blockers.end(), blocker) != blockers.end()) {
        // The comparison includes the payload, so only an exact repeat is dropped.
        return;
    }
    blockers.push_back(blocker);
}

void sortByKind(std::vector<CleanupBlocker>& blockers) {
    // Stable, so blockers of one kind that differ in payload keep the order they were added in,
    // which follows the order of the phones.
    std::stable_sort(blockers.begin(), blockers.end(),
                     [](const CleanupBlocker& a, const CleanupBlocker& b) { return a.kind() < b.kind(); });
}

// Judges one phone from its own runs and its own backup folder. The blockers are pushed in the
// declaration order of their kinds, and several can apply at once, for example a failed later run
// on top of an incomplete import and a newer backup.
PhoneStanding phoneStanding(CleanupReader& reader, const BackupFreshnessProbe& probe, const PhoneRuns& runs) {
    PhoneStanding phone;
    phone.udid = runs.completedRun.backupUDID;
    phone.deviceName = runs.deviceName;
    phone.completedRun = runs.completedRun;
    bool newestIsCompleted = true;
    if (!runs.latestRun) {
        // A later run of this phone is there but does not read: nothing proves it finished.
        phone.blockers.push_back(CleanupBlocker::latestImportUnreadable());
        newestIsCompleted = false;
    } else if (runs.latestRun->id != runs.completedRun.id) {
        // A different id means a later run exists after the completed one; its status goes into
        // the blocker so that the message can tell a running import from one that ended early.
        phone.blockers.push_back(CleanupBlocker::latestImportNotCompleted(runs.latestRun->status));
        newestIsCompleted = false;
    }
    // Asked of the completed run, not the latest one, because the chats are judged by what the
    // completed run stored.
    const bool accountedFor = reader.completeness(runs.completedRun.id).isComplete();
    if (!accountedFor) phone.blockers.push_back(CleanupBlocker::importIncomplete());
    phone.freshness = probe.freshness(runs.completedRun);
    switch (phone.freshness.kind()) {
    case BackupFreshness::Kind::current: break;
    case BackupFreshness::Kind::newerBackup:
        // The dereference relies on a freshness of kind newerBackup carrying a date.
        phone.blockers.push_back(CleanupBlocker::newerBackup(*phone.freshness.newerBackupDate()));
        break;
    case BackupFreshness::Kind::unknown:
        phone.blockers.push_back(CleanupBlocker::freshnessUnknown(phone.freshness.reason()));
        break;
    }
    // Both conditions are needed: a completed run can be the newest and still have stored less
    // than its source counted.
    phone.latestImportCompleted = newestIsCompleted && accountedFor;
    phone.stale = phone.freshness.isStale();
    return phone;
}

}  // namespace

CleanupStanding CleanupStanding::read(CleanupReader& reader, const BackupFreshnessProbe& probe) {
    CleanupStanding standing;
    standing.latestRun = reader.latestRun();
    // The order of phoneRuns is kept, since the first phone stands for the newest import below and
    // blockersOn addresses phones by position.
    for (const PhoneRuns& runs : reader.phoneRuns()) standing.phones.push_back(phoneStanding(reader, probe, runs));
    if (standing.phones.empty()) {
        // With no completed import this is the sole blocker, even if a run is in progress.
        // completedRun stays empty, which makes rank() stop early, and latestImportCompleted stays
        // false.
        standing.globalBlockers = {CleanupBlocker::noCompletedImport()};
        return standing;
    }
    standing.completedRun = standing.phones.front().completedRun;
    standing.freshness = standing.phones.front().freshness;
    // A run of any phone still going (or left unfinished) as the newest of all holds back every
    // phone: the phone it reads may hold any conversation.
    if (!standing.latestRun) {
        // At least one phone has a completed run at this point, so an empty latestRun cannot mean
        // that there are no runs; it is treated as a run that does not read.
        standing.globalBlockers.push_back(CleanupBlocker::latestImportUnreadable());
    } else if (standing.latestRun->status != ImportRunSummary::Status::completed) {
        standing.globalBlockers.push_back(CleanupBlocker::latestImportNotCompleted(standing.latestRun->status));
    }
    // Set before the shared phone blockers join the list. Taken later, a newer backup that every
    // phone has would also pass for an unfinished import, although it is already carried by each
    // phone's stale flag.
    standing.latestImportCompleted = standing.globalBlockers.empty();
    // What every phone has holds every chat.
    for (const CleanupBlocker& blocker : standing.phones.front().blockers) {
        // Looking through the first phone's blockers is enough, as one that every phone has must
        // be among them. With a single phone, all of its blockers become global this way.
        const bool everyPhone = std::all_of(standing.phones.begin(), standing.phones.end(), [&](const PhoneStanding& phone) {
            return std::find(phone.blockers.begin(), phone.blockers.end(), blocker) != phone.blockers.end();
        });
        // Goes through addBlocker because the same unfinished run may already be listed from the
        // check of latestRun above.
        if (everyPhone) addBlocker(standing.globalBlockers, blocker);
    }
    sortByKind(standing.globalBlockers);
    return standing;
}

std::vector<CleanupBlocker> CleanupStanding::blockersOn(const std::vector<std::size_t>& phoneIndexes) const {
    std::vector<CleanupBlocker> blockers = globalBlockers;
    for (const std::size_t index : phoneIndexes) {
        // Blockers that are also global are dropped as repeats, so a chat does not list them
        // twice. A position outside phones makes at() throw std::out_of_range.
        for (const CleanupBlocker& blocker : phones.at(index).blockers) addBlocker(blockers, blocker);
    }
    sortByKind(blockers);
    return blockers;
}

ConversationCleanup CleanupRanker::row(const ChatSummary& chat, const std::vector<MessageFact>& messages,
                                       const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                       bool stale, const std::vector<CleanupBlocker>& globalBlockers) {
    // Reduces the messages to counts and hands over, so the two overloads cannot drift apart in
    // how they judge.
    return row(chat, MessageCounts::of(messages), attachments, latestImportCompleted, stale, globalBlockers);
}

// Sorts each counted attachment into verified, missing or unverified in one pass, then derives the
// blockers and the safety facts from the totals. The standing is taken as given:
// latestImportCompleted, stale and globalBlockers are copied into the entry unchecked.
ConversationCleanup CleanupRanker::row(const ChatSummary& chat, const MessageCounts& messages,
                                       const std::vector<AttachmentFact>& attachments, bool latestImportCompleted,
                                       bool stale, const std::vector<CleanupBlocker>& globalBlockers) {
    ConversationCleanup entry;
    entry.chat = chat;
    entry.messagesOnPhone = messages.onPhone;
    entry.archivedCount = messages.archived;
    entry.noBodyCount = messages.noBody;
    entry.unarchivedCount = messages.unarchived;

    // Stays true for a chat without counted attachments, so having none does not block it.
    bool allVerified = true;
    // motionCount and goneCount each count a part of unverifiedCount, and no attachment is in
    // both. The subtraction that yields the remaining unverified ones depends on this.
    int motionCount = 0;
    int goneCount = 0;
    for (const AttachmentFact& attachment : attachments) {
        if (!attachment.messageSighted || attachment.isHidden) continue;
        ++entry.attachmentsOnPhone;
        // Added before the check for lost files, so a stored attachment still counts towards the
        // bytes on the phone when its file has gone from the archive.
        if (attachment.isStored()) entry.onPhoneBytes += attachment.totalBytes;
        // Only an otherwise verified attachment is diverted here. One already missing or
        // unverified goes to the switch, and the continue keeps this one out of it, so each is
        // counted once.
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
            // Kept apart from onPhoneBytes, which sums only attachments that the archive holds.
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
    // Added ahead of the counted kinds although it is declared last; acrossPhones sorts the list
    // for rank().
    if (entry.messagesOnPhone == 0) entry.blockers.push_back(CleanupBlocker::nothingOnPhone());
    if (entry.missingCount > 0) entry.blockers.push_back(CleanupBlocker::missingAttachments(entry.missingCount));
    if (entry.noBodyCount != 0) entry.blockers.push_back(CleanupBlocker::noBodyMessages(entry.noBodyCount));
    if (entry.unarchivedCount != 0) entry.blockers.push_back(CleanupBlocker::unarchivedMessages(entry.unarchivedCount));
    if (motionCount + goneCount < entry.unverifiedCount) {
        // What is left after the two special causes are taken out, so no attachment is reported
        // under two headings: 5 unverified with 2 lacking motion and 1 file gone leaves 2 here.
        entry.blockers.push_back(CleanupBlocker::unverifiedAttachments(entry.unverifiedCount - motionCount - goneCount));
    }
    if (motionCount > 0) entry.blockers.push_back(CleanupBlocker::motionNotArchived(motionCount));
    if (goneCount > 0) entry.blockers.push_back(CleanupBlocker::storedFilesMissing(goneCount));

    // For a chat with no messages, allArchived is true because 0 equals 0. hasMessagesOnPhone is
    // what tells that case from a chat that is really archived.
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
        // Closes the folder on every way out, also when reading the stored files throws. The test
        // skips the -1 of a failed open.
        ~Folder() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } const folder{::open(layout.blobStore().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const int store = folder.descriptor;
    // Keyed by digest text, so attachments that share the same content cost a single look at the
    // disk.
    std::unordered_map<std::string, bool> present;
    std::unordered_set<std::int64_t> gone;
    for (const auto& [attachmentID, text] : reader.storedFiles(importID)) {
        // Starts as not present; only a successful look turns it true. A bad digest or an unopened
        // store therefore ends up as gone without code of its own.
        auto [found, inserted] = present.try_emplace(text, false);
        if (inserted && store >= 0) {
            if (const auto digest = messagesource::SHA256Digest::fromHex(text)) {
                // The store's layout (ArchiveLayout::blob): two folders named by the digest's first
                // four digits. Safe-row tests fail should the two ever part.
                const std::string& hex = digest->hex();
                // Room for two digits, a slash, two digits, a slash, the 64 hex digits of a
                // SHA-256 digest and the closing zero: 71 bytes.
                char relative[2 + 1 + 2 + 1 + 64 + 1];
                // A digest that begins with ab12 gives ab/12/ab12..., relative to the opened store
                // folder.
                std::snprintf(relative, sizeof relative, "%.2s/%.2s/%s", hex.c_str(), hex.c_str() + 2, hex.c_str());
                struct stat status {};
                // The result is tested first because status is filled in only on success.
                // Something other than a regular file at that path, such as a folder, counts as
                // gone.
                found->second = ::fstatat(store, relative, &status, 0) == 0 && S_ISREG(status.st_mode);
            }
        }
        // Outside the first-time check, so every attachment that shares a lost file is reported,
        // not just the first one.
        if (!found->second) gone.insert(attachmentID);
    }
    return gone;
}

}  // namespace

namespace {

// One chat found on several phones, from its entry of each: safe only when safe on every phone,
// each count the largest any one phone has, every phone's blockers.
ConversationCleanup acrossPhones(std::vector<ConversationCleanup>& entries) {
    // Needs at least one entry, as front() of an empty vector is undefined. The first entry is
    // moved out and becomes the base, which is why the loop starts at 1; a chat on one phone
    // passes through with only its blockers sorted.
    ConversationCleanup merged = std::move(entries.front());
    // The gap is tracked by itself because separate maxima would hide it. If one phone has 100 of
    // 100 messages archived and another 50 of 60, the maxima say 100 of 100; the largest gap of 10
    // gives 90 of 100.
    int notArchived = merged.messagesOnPhone - merged.archivedCount;
    for (std::size_t index = 1; index < entries.size(); ++index) {
        const ConversationCleanup& entry = entries[index];
        merged.onPhoneBytes = std::max(merged.onPhoneBytes, entry.onPhoneBytes);
        merged.missingCount = std::max(merged.missingCount, entry.missingCount);
        merged.missingBytes = std::max(merged.missingBytes, entry.missingBytes);
        merged.unverifiedCount = std::max(merged.unverifiedCount, entry.unverifiedCount);
        merged.messagesOnPhone = std::max(merged.messagesOnPhone, entry.messagesOnPhone);
        merged.noBodyCount = std::max(merged.noBodyCount, entry.noBodyCount);
        merged.unarchivedCount = std::max(merged.unarchivedCount, entry.unarchivedCount);
        merged.attachmentsOnPhone = std::max(merged.attachmentsOnPhone, entry.attachmentsOnPhone);
        notArchived = std::max(notArchived, entry.messagesOnPhone - entry.archivedCount);
        SafetyFacts& facts = merged.facts;
        // Facts that speak for deletion must hold on every phone, and facts against it count if
        // they hold on any one, so merging can never make a chat look better than its worst phone.
        facts.allArchived = facts.allArchived && entry.facts.allArchived;
        facts.allVerified = facts.allVerified && entry.facts.allVerified;
        facts.hasMissing = facts.hasMissing || entry.facts.hasMissing;
        facts.hasNoBody = facts.hasNoBody || entry.facts.hasNoBody;
        facts.stale = facts.stale || entry.facts.stale;
        facts.latestImportCompleted = facts.latestImportCompleted && entry.facts.latestImportCompleted;
        facts.hasMessagesOnPhone = facts.hasMessagesOnPhone && entry.facts.hasMessagesOnPhone;
        for (const CleanupBlocker& blocker : entry.blockers) addBlocker(merged.blockers, blocker);
        // Phones were visited newest import first, and appending keeps that order.
        merged.phones.insert(merged.phones.end(), entry.phones.begin(), entry.phones.end());
    }
    // Must follow the loop, when both maxima are final. The gap cannot exceed the messages of the
    // phone it came from, so the result does not drop below 0.
    merged.archivedCount = merged.messagesOnPhone - notArchived;
    sortByKind(merged.blockers);
    return merged;
}

}  // namespace

CleanupRanking CleanupRanker::rank() {
    // One transaction around all the reads keeps the runs, counts and attachments from a single
    // state of the database, even if an import commits in between.
    return reader.connection.transaction(sqlitekit::Connection::TransactionKind::deferred, [&] {
        CleanupRanking ranking;
        const CleanupStanding standing = CleanupStanding::read(reader, freshnessProbe);
        ranking.latestRun = standing.latestRun;
        ranking.completedRun = standing.completedRun;
        ranking.freshness = standing.freshness;
        ranking.globalBlockers = standing.globalBlockers;
        ranking.phones = standing.phones;
        // Without a completed import there is nothing to judge chats by; the ranking goes back
        // with its global blockers and no conversations.
        if (!standing.completedRun) return ranking;

        // Each phone's chats by its own newest import: another phone's import says nothing of
        // what this one holds.
        struct PhoneFacts {
            std::map<std::int64_t, MessageCounts> messagesByChat;
            std::unordered_map<std::int64_t, std::vector<AttachmentFact>> attachmentsByChat;
        };
        // Runs parallel to standing.phones: the same index means the same phone in both, in the
        // loops below and in the call to blockersOn.
        std::vector<PhoneFacts> phones(standing.phones.size());
        std::set<std::int64_t> chatIDs;
        for (std::size_t index = 0; index < phones.size(); ++index) {
            const std::int64_t importID = standing.phones[index].completedRun.id;
            PhoneFacts& facts = phones[index];
            facts.messagesByChat = reader.sightedMessageCounts(importID);
            const std::unordered_set<std::int64_t> gone = attachmentsWithoutStoredFile(reader, importID);
            for (AttachmentFact& attachment : reader.sightedAttachmentsUnnamed(importID)) {
                // Has to be set before the attachment is moved into its chat's list, because row
                // reads it to turn a verified attachment into an unverified one.
                attachment.storedFileMissing = gone.contains(attachment.attachmentID);
                // An attachment that belongs to no chat is left out, as no entry could report it.
                if (attachment.chatID) facts.attachmentsByChat[*attachment.chatID].push_back(std::move(attachment));
            }
            // Only sighted messages bring a chat into the ranking; attachments alone do not.
            for (const auto& [chatID, messages] : facts.messagesByChat) chatIDs.insert(chatID);
        }
        const auto chats = reader.chats(chatIDs);

        // A named const vector, so the conditional below has the same type on both sides and binds
        // to an existing list instead of copying the attachments.
        static const std::vector<AttachmentFact> none;
        ranking.conversations.reserve(chats.size());
        std::vector<ConversationCleanup> onPhones;
        for (const auto& [chatID, chat] : chats) {
            onPhones.clear();
            for (std::size_t index = 0; index < phones.size(); ++index) {
                const PhoneFacts& facts = phones[index];
                const auto messages = facts.messagesByChat.find(chatID);
                // A phone that did not hold the chat has no say in it; an entry with zero counts
                // would make the merged chat look absent from the phone.
                if (messages == facts.messagesByChat.end()) continue;
                const PhoneStanding& phone = standing.phones[index];
                const auto attachments = facts.attachmentsByChat.find(chatID);
                // The import counts as completed only if both the newest run of any phone and this
                // phone's own standing say so. Staleness is this phone's alone.
                onPhones.push_back(row(chat, messages->second,
                                       attachments == facts.attachmentsByChat.end() ? none : attachments->second,
                                       standing.latestImportCompleted && phone.latestImportCompleted, phone.stale,
                                       standing.blockersOn({index})));
                onPhones.back().phones = {phone.udid};
            }
            ranking.conversations.push_back(acrossPhones(onPhones));
        }
        std::sort(ranking.conversations.begin(), ranking.conversations.end(),
                  [](const ConversationCleanup& a, const ConversationCleanup& b) {
                      if (a.onPhoneBytes != b.onPhoneBytes) return a.onPhoneBytes > b.onPhoneBytes;
                      if (a.messagesOnPhone != b.messagesOnPhone) return a.messagesOnPhone > b.messagesOnPhone;
                      // The chat id settles ties, so equal chats come out in the same order each
                      // time.
                      return a.chat.chatID < b.chat.chatID;
                  });
        return ranking;
    });
}

// Searches from the front on each call; verdicts builds an index for asking about many chats. The
// pointer leads into conversations and is good only while that vector stays unchanged.
const ConversationCleanup* CleanupRanking::entry(std::int64_t chatID) const {
    for (const ConversationCleanup& conversation : conversations) {
        if (conversation.chat.chatID == chatID) return &conversation;
    }
    return nullptr;
}

ConversationVerdict CleanupRanking::conversation(const std::set<std::int64_t>& chatIDs) const {
    // One group always gives one verdict, even for an empty set of chats, so front() has something
    // to return.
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
        // The set yields chats by id; sorting the positions puts them back in ranking order, the
        // order verdict.chatIDs promises.
        std::sort(held.begin(), held.end());
        // Called even when no chat was found, so that result[i] stays the answer to groups[i].
        result.push_back(verdictOf(held));
    }
    return result;
}

ConversationVerdict CleanupRanking::verdictOf(const std::vector<std::size_t>& held) const {
    ConversationVerdict verdict;
    verdict.blockers = globalBlockers;
    // Ordered by kind, so the chat-level blockers come out in declaration order without another
    // sort.
    std::map<CleanupBlocker::Kind, int> ownCounts;
    bool allSafe = true;
    // Starts at true because it is narrowed with "and" over the entries; stale starts from its
    // default and is widened with "or". statusOf needs no other facts.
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
        // Adds each entry's own clamped figure, so a shortfall in one chat does not reduce what
        // another has archived.
        verdict.itemsArchived += entry.itemsArchived();
        for (const CleanupBlocker& blocker : entry.blockers) {
            // The standing of the phones a chat is on holds the whole conversation.
            if (blocker.isGlobal()) {
                // Chats on the same phone repeat its blockers, and addBlocker lists each once.
                addBlocker(verdict.blockers, blocker);
            } else {
                // Counts of different chats add up: 2 and 3 missing attachments make 5. The
                // minimum of 1 keeps an uncounted kind such as nothingOnPhone from being recorded
                // as 0.
                ownCounts[blocker.kind()] += std::max(blocker.count(), 1);
            }
        }
    }
    if (verdict.chatIDs.empty()) {
        // Nothing of it was on the phone; the standing still says whether an import would help.
        allSafe = false;
        // With no entries to draw on, any global blocker, a newer backup included, turns the
        // status into "Import needed"; with none it becomes "Not on phone", as all the sums are 0.
        combined.latestImportCompleted = globalBlockers.empty();
        ownCounts[CleanupBlocker::Kind::nothingOnPhone] = 1;
    }
    // Sorted before the chats' own blockers are appended. Those kinds are all declared after the
    // global ones, so the whole list ends up in declaration order.
    sortByKind(verdict.blockers);
    for (const auto& [kind, count] : ownCounts) {
        // Built without its tally, so it equals the plain blocker that row creates; its message
        // has no number to show.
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
