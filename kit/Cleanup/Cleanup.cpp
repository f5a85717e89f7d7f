#include "Cleanup/Cleanup.h"

#include <map>
#include <set>
#include <unordered_set>

namespace cobaltmere::cleanup {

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

GateRefusalReason GateRefusalReason::messageNotArchived(MessageGUID message, std::optional<std::string> bodyState) {
    GateRefusalReason reason(Kind::messageNotArchived);
    reason.message_ = std::move(message);
    reason.state_ = std::move(bodyState);
    return reason;
}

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
    return {};
}

std::ostream& operator<<(std::ostream& out, const GateRefusalReason& reason) { return out << reason.description(); }

namespace {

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
    std::vector<GateRefusalReason> reasons;
    std::int64_t importID = 0;
    std::vector<ApprovedDeletionItem> items;
    // Archive ids of the messages whose stored files must be whole, with their guids.
    std::map<std::int64_t, MessageGUID> messagesToCheck;
    std::map<std::int64_t, AttachmentGUID> attachmentNames;
};

Judgement judge(const DeletionRequest& request, CleanupReader& reader, const BackupFreshnessProbe& freshness) {
    Judgement judgement;
    std::vector<GateRefusalReason>& reasons = judgement.reasons;
    if (request.isEmpty()) reasons.push_back(GateRefusalReason::emptyRequest());

    const CleanupStanding standing = CleanupStanding::read(reader, freshness);
    for (const CleanupBlocker& blocker : standing.globalBlockers) {
        reasons.push_back(GateRefusalReason::archiveNotCurrent(blocker));
    }
    if (!standing.completedRun) throw GateRefusal(reasons);
    const std::int64_t importID = standing.completedRun->id;
    judgement.importID = importID;

    std::vector<ApprovedDeletionItem> approvedMessages;
    std::unordered_set<MessageGUID> seenMessages;
    for (const MessageGUID& guid : request.messages) {
        if (!seenMessages.insert(guid).second) continue;
        const auto message = reader.message(guid, importID);
        if (!message) {
            reasons.push_back(GateRefusalReason::unknownMessage(guid));
            continue;
        }
        bool acceptable = message->sighted;
        if (!acceptable) reasons.push_back(GateRefusalReason::messageNotOnPhone(guid));
        if (!message->isArchived()) {
            reasons.push_back(GateRefusalReason::messageNotArchived(guid, message->latestBodyState));
            acceptable = false;
        }
        std::int64_t bytes = 0;
        for (const AttachmentFact& attachment : reader.attachments(message->messageID, importID)) {
            judgement.attachmentNames.emplace(attachment.attachmentID, attachment.guid);
            if (attachment.isStored() || attachment.state == "hidden") bytes += attachment.totalBytes;
            if (attachment.isHidden) continue;
            if (!attachment.isVerified()) {
                reasons.push_back(GateRefusalReason::messageAttachmentNotVerified(guid, attachment.guid, attachment.state));
                acceptable = false;
            }
        }
        if (acceptable) {
            approvedMessages.push_back(ApprovedDeletionItem{guid, message->chatID, bytes});
            judgement.messagesToCheck.emplace(message->messageID, guid);
        }
    }

    std::vector<ApprovedDeletionItem> approvedAttachments;
    std::unordered_set<AttachmentGUID> seenAttachments;
    for (const AttachmentGUID& guid : request.attachments) {
        if (!seenAttachments.insert(guid).second) continue;
        const auto attachment = reader.attachment(guid, importID);
        if (!attachment) {
            reasons.push_back(GateRefusalReason::unknownAttachment(guid));
            continue;
        }
        if (!attachment->messageSighted) reasons.push_back(GateRefusalReason::attachmentNotOnPhone(guid));
        if (!attachment->isVerified()) {
            reasons.push_back(GateRefusalReason::attachmentNotVerified(guid, attachment->state));
        } else if (attachment->messageSighted) {
            approvedAttachments.push_back(ApprovedDeletionItem{guid, attachment->chatID, attachment->totalBytes});
            // The presence check works per message: the attachment's siblings are checked too,
            // and are named by their own guids if they fail.
            judgement.messagesToCheck.emplace(attachment->messageID, attachment->messageGUID);
            for (const AttachmentFact& sibling : reader.attachments(attachment->messageID, importID)) {
                judgement.attachmentNames.emplace(sibling.attachmentID, sibling.guid);
            }
            judgement.attachmentNames[attachment->attachmentID] = guid;
        }
    }

    judgement.items = std::move(approvedMessages);
    judgement.items.insert(judgement.items.end(), approvedAttachments.begin(), approvedAttachments.end());
    return judgement;
}

}  // namespace

GateRefusal::GateRefusal(std::vector<GateRefusalReason> reasons)
    : std::runtime_error(refusalText(reasons)), reasons_(std::move(reasons)) {}

ApprovedDeletionRequest Cleanup::gate(const DeletionRequest& request, CleanupReader& reader,
                                      const BackupFreshnessProbe& freshness, Date now, archive::Archive& archive,
                                      archive::BlobIO& io, const archive::PresenceCheckOptions& files) {
    Judgement judgement = reader.connection.transaction(sqlitekit::Connection::TransactionKind::deferred,
                                                        [&] { return judge(request, reader, freshness); });

    // The database says the files were verified when they were stored; only reading them again
    // says they are still there and whole at the moment of acting.
    if (!judgement.messagesToCheck.empty()) {
        std::vector<std::int64_t> ids;
        for (const auto& [id, guid] : judgement.messagesToCheck) ids.push_back(id);
        const archive::PresenceReport report = archive::verifyPresence(archive, ids, io, files);
        for (const std::int64_t id : report.absentMessages) {
            judgement.reasons.push_back(GateRefusalReason::messageNotWhole(judgement.messagesToCheck.at(id)));
        }
        for (const std::int64_t id : report.messagesWithoutVersion) {
            judgement.reasons.push_back(GateRefusalReason::messageNotWhole(judgement.messagesToCheck.at(id)));
        }
        for (const std::int64_t id : report.attachmentsWithoutBlob) {
            const auto name = judgement.attachmentNames.find(id);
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

    if (!judgement.reasons.empty()) throw GateRefusal(std::move(judgement.reasons));
    return ApprovedDeletionRequest{request, judgement.importID, now, std::move(judgement.items)};
}

}  // namespace cobaltmere::cleanup
