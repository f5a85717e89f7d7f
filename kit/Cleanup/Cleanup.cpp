/*
 * Decides whether a deletion request may go ahead, and refuses with the reasons it has gathered.
 * The gate first judges the request against the archive database inside one transaction,
 * collecting refusal reasons, items that pass and the messages whose stored files need another
 * look. It then has those files checked on disk and adds what that finds to the same list. A
 * single reason refuses the whole request, so approval means the list stayed empty through both
 * steps. The reason type pairs a kind with the payload its sentence needs, and the exception
 * carries the list with its joined text.
 */
#include "Cleanup/Cleanup.h"

#include <map>
#include <set>
#include <unordered_set>

namespace cobaltmere::cleanup {

// Each factory fills only the payload its kind's sentence reads. Equality compares every field, so
// setting an extra one here would make otherwise equal reasons differ.
GateRefusalReason GateRefusalReason::emptyRequest() { return GateRefusalReason(Kind::emptyRequest); }

GateRefusalReason GateRefusalReason::archiveNotCurrent(CleanupBlocker blocker) {
    GateRefusalReason reason(Kind::archiveNotCurrent);
    reason.blocker_ = std::move(blocker);
    return reason;
}

GateRefusalReason GateRefusalReason::unknownMessage(MessageGUID message) {
    GateRefusalReason reason(Kind::unknownMessage);
    reason.message_ = std::move(message);
    return reason;
}

GateRefusalReason GateRefusalReason::messageNotOnPhone(MessageGUID message) {
    GateRefusalReason reason(Kind::messageNotOnPhone);
    reason.message_ = std::move(message);
    return reason;
}

// An absent bodyState stays absent in the reason and becomes the word "absent" only in
// description(); an empty string would be printed as empty.
GateRefusalReason GateRefusalReason::messageNotArchived(MessageGUID message, std::optional<std::string> bodyState) {
    GateRefusalReason reason(Kind::messageNotArchived);
    reason.message_ = std::move(message);
    reason.state_ = std::move(bodyState);
    return reason;
}

// Carries both guids, because the refused item is the message while the fault lies in one of its
// attachments. attachmentNotVerified covers an attachment that was requested by itself.
GateRefusalReason GateRefusalReason::messageAttachmentNotVerified(MessageGUID message, AttachmentGUID attachment,
                                                                  std::optional<std::string> state) {
    GateRefusalReason reason(Kind::messageAttachmentNotVerified);
    reason.message_ = std::move(message);
    reason.attachment_ = std::move(attachment);
    reason.state_ = std::move(state);
    return reason;
}

GateRefusalReason GateRefusalReason::unknownAttachment(AttachmentGUID attachment) {
    GateRefusalReason reason(Kind::unknownAttachment);
    reason.attachment_ = std::move(attachment);
    return reason;
}

GateRefusalReason GateRefusalReason::attachmentNotOnPhone(AttachmentGUID attachment) {
    GateRefusalReason reason(Kind::attachmentNotOnPhone);
    reason.attachment_ = std::move(attachment);
    return reason;
}

GateRefusalReason GateRefusalReason::attachmentNotVerified(AttachmentGUID attachment, std::optional<std::string> state) {
    GateRefusalReason reason(Kind::attachmentNotVerified);
    reason.attachment_ = std::move(attachment);
    reason.state_ = std::move(state);
    return reason;
}

GateRefusalReason GateRefusalReason::storedFileMissing(std::string digest) {
    GateRefusalReason reason(Kind::storedFileMissing);
    reason.digest_ = std::move(digest);
    return reason;
}

GateRefusalReason GateRefusalReason::storedFileDamaged(std::string digest) {
    GateRefusalReason reason(Kind::storedFileDamaged);
    reason.digest_ = std::move(digest);
    return reason;
}

GateRefusalReason GateRefusalReason::attachmentWithoutStoredFile(AttachmentGUID attachment) {
    GateRefusalReason reason(Kind::attachmentWithoutStoredFile);
    reason.attachment_ = std::move(attachment);
    return reason;
}

GateRefusalReason GateRefusalReason::messageNotWhole(MessageGUID message) {
    GateRefusalReason reason(Kind::messageNotWhole);
    reason.message_ = std::move(message);
    return reason;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new Kind without a sentence. An absent guid prints as empty text instead of being
// dereferenced.
std::string GateRefusalReason::description() const {
    const std::string message = message_ ? message_->rawValue() : std::string();
    const std::string attachment = attachment_ ? attachment_->rawValue() : std::string();
    switch (kind_) {
    case Kind::emptyRequest: return "the request names nothing";
    case Kind::archiveNotCurrent: return blocker_ ? blocker_->message() : std::string();
    case Kind::unknownMessage: return "message " + message + " is not in the archive";
    case Kind::messageNotOnPhone: return "message " + message + " was not in the latest imported backup";
    case Kind::messageNotArchived:
        return "message " + message + " is not archived (body " + state_.value_or("absent") + ")";
    case Kind::messageAttachmentNotVerified:
        return "message " + message + " has attachment " + attachment + " that is not verified (state " +
               state_.value_or("none") + ")";
    case Kind::unknownAttachment: return "attachment " + attachment + " is not in the archive";
    case Kind::attachmentNotOnPhone: return "attachment " + attachment + " was not in the latest imported backup";
    case Kind::attachmentNotVerified:
        return "attachment " + attachment + " is not verified (state " + state_.value_or("none") + ")";
    case Kind::storedFileMissing: return "stored file " + digest_ + " is missing from the attachment store";
    case Kind::storedFileDamaged: return "stored file " + digest_ + " does not match its digest or size";
    case Kind::attachmentWithoutStoredFile:
        return "attachment " + attachment + " was verified but has no stored file now";
    case Kind::messageNotWhole: return "message " + message + " is no longer whole in the archive";
    }
    // Reached only when kind_ matches no case above.
    return {};
}

std::ostream& operator<<(std::ostream& out, const GateRefusalReason& reason) { return out << reason.description(); }

namespace {

// The separator goes before every reason except the first, so nothing trails: two reasons A and B
// give "deletion refused: A; B".
std::string refusalText(const std::vector<GateRefusalReason>& reasons) {
    std::string text = "deletion refused: ";
    for (std::size_t index = 0; index < reasons.size(); ++index) {
        if (index > 0) text += "; ";
        text += reasons[index].description();
    }
    return text;
}

// What the database part of the gate found, for the file check that follows it.
struct Judgement {
    // Kept in reporting order: the empty request, then the archive's standing, then the items;
    // gate() appends the file findings last.
    std::vector<GateRefusalReason> reasons;
    std::int64_t importID = 0;
    // Only items that passed the database checks, messages before attachments. They count for
    // nothing if any reason is found.
    std::vector<ApprovedDeletionItem> items;
    // Archive ids of the messages whose stored files must be whole, with their guids.
    std::map<std::int64_t, MessageGUID> messagesToCheck;
    // Used only to put a guid into a refusal, so it may also hold attachments of items that were
    // refused.
    std::map<std::int64_t, AttachmentGUID> attachmentNames;
};

// Collects faults instead of stopping at the first one; only a missing completed import ends it
// early. It must run inside the caller's transaction so that its many reads describe the same
// state of the database.
Judgement judge(const DeletionRequest& request, CleanupReader& reader, const BackupFreshnessProbe& freshness) {
    Judgement judgement;
    std::vector<GateRefusalReason> itemReasons;
    // Judging continues after this, so an empty request also reports what blocks the archive.
    if (request.isEmpty()) judgement.reasons.push_back(GateRefusalReason::emptyRequest());

    const CleanupStanding standing = CleanupStanding::read(reader, freshness);
    if (!standing.completedRun) {
        for (const CleanupBlocker& blocker : standing.globalBlockers) {
            judgement.reasons.push_back(GateRefusalReason::archiveNotCurrent(blocker));
        }
        // Without a completed import there is nothing to judge items against, so no item reasons
        // are added. The exception leaves through the transaction in gate(), before any file is
        // read.
        throw GateRefusal(judgement.reasons);
    }
    judgement.importID = standing.completedRun->id;
    // Each item is judged by the newest import of every phone that held it: on the phone in at
    // least one, and whole in each of them. The phones that held something lend their standing.
    const std::size_t phoneCount = standing.phones.size();
    // A set, so a phone that holds several items lends its blockers once.
    std::set<std::size_t> phonesHolding;

    std::vector<ApprovedDeletionItem> approvedMessages;
    std::unordered_set<MessageGUID> seenMessages;
    for (const MessageGUID& guid : request.messages) {
        if (!seenMessages.insert(guid).second) continue;
        std::optional<MessageFact> message;
        std::vector<std::size_t> holding;
        for (std::size_t phone = 0; phone < phoneCount; ++phone) {
            auto fact = reader.message(guid, standing.phones[phone].completedRun.id);
            // A miss ends the loop but keeps what earlier phones gave. A miss at the first phone
            // leaves message empty, which is the unknownMessage case.
            if (!fact) break;
            if (fact->sighted) holding.push_back(phone);
            // Keeps the first fact found, then lets each sighted one replace it. If only the
            // second of three phones saw the message, the second's fact is used; if none did, the
            // first's remains.
            if (!message || fact->sighted) message = std::move(fact);
        }
        if (!message) {
            itemReasons.push_back(GateRefusalReason::unknownMessage(guid));
            continue;
        }
        phonesHolding.insert(holding.begin(), holding.end());
        bool acceptable = !holding.empty();
        if (!acceptable) itemReasons.push_back(GateRefusalReason::messageNotOnPhone(guid));
        // Checked even when the message was on no phone, so one message can give both reasons.
        if (!message->isArchived()) {
            itemReasons.push_back(GateRefusalReason::messageNotArchived(guid, message->latestBodyState));
            acceptable = false;
        }
        // With no holder, the attachments are still judged by the first phone's import, so their
        // faults are reported too. This comes after phonesHolding was filled; otherwise phone 0
        // would wrongly count as a holder.
        if (holding.empty()) holding.push_back(0);
        std::int64_t bytes = 0;
        std::set<std::int64_t> refusedAttachments;
        for (const std::size_t phone : holding) {
            std::int64_t phoneBytes = 0;
            for (const AttachmentFact& attachment :
                 reader.attachments(message->messageID, standing.phones[phone].completedRun.id)) {
                judgement.attachmentNames.emplace(attachment.attachmentID, attachment.guid);
                // Sizes are added before the hidden check below, so a hidden attachment can count
                // towards the bytes although it cannot block the message.
                if (attachment.isStored() || attachment.state == "hidden") phoneBytes += attachment.totalBytes;
                if (attachment.isHidden) continue;
                if (!attachment.isVerified()) {
                    // The same attachment can turn up under several phones; the set reports it
                    // once, while the message is marked unacceptable each time.
                    if (refusedAttachments.insert(attachment.attachmentID).second) {
                        itemReasons.push_back(
                            GateRefusalReason::messageAttachmentNotVerified(guid, attachment.guid, attachment.state));
                    }
                    acceptable = false;
                }
            }
            // The largest phone's total, not the sum, since the phones hold the same message: 300
            // bytes on one and 500 on another give 500.
            bytes = std::max(bytes, phoneBytes);
        }
        if (acceptable) {
            approvedMessages.push_back(ApprovedDeletionItem{guid, message->chatID, bytes});
            // Only acceptable messages have their files checked. The map is keyed by archive id,
            // so a message also reached through a requested attachment is checked once.
            judgement.messagesToCheck.emplace(message->messageID, guid);
        }
    }

    std::vector<ApprovedDeletionItem> approvedAttachments;
    std::unordered_set<AttachmentGUID> seenAttachments;
    for (const AttachmentGUID& guid : request.attachments) {
        if (!seenAttachments.insert(guid).second) continue;
        std::vector<AttachmentFact> facts;
        std::vector<std::size_t> holding;
        for (std::size_t phone = 0; phone < phoneCount; ++phone) {
            auto fact = reader.attachment(guid, standing.phones[phone].completedRun.id);
            // Stopping at a miss, rather than skipping it, keeps facts[phone] lined up with the
            // phone index, which the lookups below depend on.
            if (!fact) break;
            if (fact->messageSighted) holding.push_back(phone);
            facts.push_back(std::move(*fact));
        }
        if (facts.empty()) {
            itemReasons.push_back(GateRefusalReason::unknownAttachment(guid));
            continue;
        }
        phonesHolding.insert(holding.begin(), holding.end());
        if (holding.empty()) itemReasons.push_back(GateRefusalReason::attachmentNotOnPhone(guid));
        // Judged where it was on the phone; when nowhere, by the newest import.
        const AttachmentFact* unverified = nullptr;
        for (const std::size_t phone : holding.empty() ? std::vector<std::size_t>{0} : holding) {
            if (!facts[phone].isVerified()) {
                unverified = &facts[phone];
                break;
            }
        }
        const AttachmentFact& attachment = facts[holding.empty() ? 0 : holding.front()];
        // An attachment that was on no phone and is also unverified gets two reasons. One that is
        // verified but on no phone already has its reason and is simply not approved.
        if (unverified != nullptr) {
            itemReasons.push_back(GateRefusalReason::attachmentNotVerified(guid, unverified->state));
        } else if (!holding.empty()) {
            approvedAttachments.push_back(ApprovedDeletionItem{guid, attachment.chatID, attachment.totalBytes});
            // The presence check works per message: the attachment's siblings are checked too,
            // and are named by their own guids if they fail.
            judgement.messagesToCheck.emplace(attachment.messageID, attachment.messageGUID);
            for (const AttachmentFact& sibling :
                 reader.attachments(attachment.messageID, standing.phones[holding.front()].completedRun.id)) {
                judgement.attachmentNames.emplace(sibling.attachmentID, sibling.guid);
            }
            // Assignment replaces an entry that emplace would have kept, so a failure names this
            // attachment by the guid in the request.
            judgement.attachmentNames[attachment.attachmentID] = guid;
        }
    }

    // The archive's standing comes first: that of the phones holding the items, or, when none
    // did, what holds every phone.
    const std::vector<CleanupBlocker> blockers =
        standing.blockersOn(std::vector<std::size_t>(phonesHolding.begin(), phonesHolding.end()));
    for (const CleanupBlocker& blocker : blockers) {
        judgement.reasons.push_back(GateRefusalReason::archiveNotCurrent(blocker));
    }
    // Item reasons were held back until now because the blockers that precede them depend on which
    // phones the items were found on.
    judgement.reasons.insert(judgement.reasons.end(), itemReasons.begin(), itemReasons.end());
    judgement.items = std::move(approvedMessages);
    judgement.items.insert(judgement.items.end(), approvedAttachments.begin(), approvedAttachments.end());
    return judgement;
}

}  // namespace

// The base class is initialised first, so refusalText reads the reasons before they are moved into
// the member.
GateRefusal::GateRefusal(std::vector<GateRefusalReason> reasons)
    : std::runtime_error(refusalText(reasons)), reasons_(std::move(reasons)) {}

ApprovedDeletionRequest Cleanup::gate(const DeletionRequest& request, CleanupReader& reader,
                                      const BackupFreshnessProbe& freshness, Date now, archive::Archive& archive,
                                      archive::BlobIO& io, const archive::PresenceCheckOptions& files) {
    // The deferred transaction covers only the database reads. The slower file check runs after it
    // has returned.
    Judgement judgement = reader.connection.transaction(sqlitekit::Connection::TransactionKind::deferred,
                                                        [&] { return judge(request, reader, freshness); });

    // The database says the files were verified when they were stored; only reading them again
    // says they are still there and whole at the moment of acting.
    if (!judgement.messagesToCheck.empty()) {
        // Runs even when reasons already exist, so one refusal can list both database and file
        // faults. Items refused above are not among these ids.
        std::vector<std::int64_t> ids;
        for (const auto& [id, guid] : judgement.messagesToCheck) ids.push_back(id);
        const archive::PresenceReport report = archive::verifyPresence(archive, ids, io, files);
        for (const std::int64_t id : report.absentMessages) {
            // at() relies on the report naming only ids that were passed in; any other id would
            // throw std::out_of_range.
            judgement.reasons.push_back(GateRefusalReason::messageNotWhole(judgement.messagesToCheck.at(id)));
        }
        for (const std::int64_t id : report.messagesWithoutVersion) {
            judgement.reasons.push_back(GateRefusalReason::messageNotWhole(judgement.messagesToCheck.at(id)));
        }
        for (const std::int64_t id : report.attachmentsWithoutBlob) {
            const auto name = judgement.attachmentNames.find(id);
            // An attachment with no recorded name is shown by its archive id, so id 42 reads
            // "attachment 42 was verified but has no stored file now".
            judgement.reasons.push_back(GateRefusalReason::attachmentWithoutStoredFile(
                name != judgement.attachmentNames.end() ? name->second : AttachmentGUID(std::to_string(id))));
        }
        for (const std::string& digest : report.blobsMissing) {
            judgement.reasons.push_back(GateRefusalReason::storedFileMissing(digest));
        }
        for (const std::string& digest : report.blobMismatches) {
            judgement.reasons.push_back(GateRefusalReason::storedFileDamaged(digest));
        }
    }

    // One bad item refuses the whole request; the items that passed are dropped, never approved in
    // part.
    if (!judgement.reasons.empty()) throw GateRefusal(std::move(judgement.reasons));
    // The request is carried as given, repeats included, while items lists each guid once. The
    // import id is that of the standing's completed run.
    return ApprovedDeletionRequest{request, judgement.importID, now, std::move(judgement.items)};
}

}  // namespace cobaltmere::cleanup
