#pragma once

#include "Archive/Archive.h"
#include "Archive/BlobIO.h"
#include "Archive/PresenceCheckOptions.h"
#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupRanker.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/DeletionRequest.h"

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {

// One reason the gate refused. Equal by case and payload; description() is its text:
//   emptyRequest                 "the request names nothing"
//   archiveNotCurrent            the blocker's message, unchanged
//   unknownMessage               "message <guid> is not in the archive"
//   messageNotOnPhone            "message <guid> was not in the latest imported backup"
//   messageNotArchived           "message <guid> is not archived (body <state or absent>)"
//   messageAttachmentNotVerified "message <guid> has attachment <guid> that is not verified
//                                 (state <state or none>)"
//   unknownAttachment            "attachment <guid> is not in the archive"
//   attachmentNotOnPhone         "attachment <guid> was not in the latest imported backup"
//   attachmentNotVerified        "attachment <guid> is not verified (state <state or none>)"
//   storedFileMissing            "stored file <digest> is missing from the attachment store"
//   storedFileDamaged            "stored file <digest> does not match its digest or size"
//   attachmentWithoutStoredFile  "attachment <guid> was verified but has no stored file now"
//   messageNotWhole              "message <guid> is no longer whole in the archive"
class GateRefusalReason {
public:
    enum class Kind {
        emptyRequest,
        archiveNotCurrent,
        unknownMessage,
        messageNotOnPhone,
        messageNotArchived,
        messageAttachmentNotVerified,
        unknownAttachment,
        attachmentNotOnPhone,
        attachmentNotVerified,
        storedFileMissing,
        storedFileDamaged,
        attachmentWithoutStoredFile,
        messageNotWhole,
    };

    static GateRefusalReason emptyRequest();
    static GateRefusalReason archiveNotCurrent(CleanupBlocker blocker);
    static GateRefusalReason unknownMessage(MessageGUID message);
    static GateRefusalReason messageNotOnPhone(MessageGUID message);
    static GateRefusalReason messageNotArchived(MessageGUID message, std::optional<std::string> bodyState);
    static GateRefusalReason messageAttachmentNotVerified(MessageGUID message, AttachmentGUID attachment,
                                                          std::optional<std::string> state);
    static GateRefusalReason unknownAttachment(AttachmentGUID attachment);
    static GateRefusalReason attachmentNotOnPhone(AttachmentGUID attachment);
    static GateRefusalReason attachmentNotVerified(AttachmentGUID attachment, std::optional<std::string> state);
    static GateRefusalReason storedFileMissing(std::string digest);
    static GateRefusalReason storedFileDamaged(std::string digest);
    static GateRefusalReason attachmentWithoutStoredFile(AttachmentGUID attachment);
    static GateRefusalReason messageNotWhole(MessageGUID message);

    Kind kind() const { return kind_; }
    const std::optional<CleanupBlocker>& blocker() const { return blocker_; }
    const std::optional<MessageGUID>& message() const { return message_; }
    const std::optional<AttachmentGUID>& attachment() const { return attachment_; }
    // The body state or attachment state the reason names; absent when there was none.
    const std::optional<std::string>& state() const { return state_; }
    // The digest of the stored-file cases.
    const std::string& digest() const { return digest_; }

    std::string description() const;

    friend bool operator==(const GateRefusalReason&, const GateRefusalReason&) = default;

private:
    explicit GateRefusalReason(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<CleanupBlocker> blocker_;
    std::optional<MessageGUID> message_;
    std::optional<AttachmentGUID> attachment_;
    std::optional<std::string> state_;
    std::string digest_;
};

std::ostream& operator<<(std::ostream& out, const GateRefusalReason& reason);

// The gate's refusal: every reason found, in the order found. what() is "deletion refused: "
// followed by the reasons' descriptions joined with "; ".
class GateRefusal : public std::runtime_error {
public:
    explicit GateRefusal(std::vector<GateRefusalReason> reasons);

    const std::vector<GateRefusalReason>& reasons() const { return reasons_; }

    friend bool operator==(const GateRefusal& a, const GateRefusal& b) { return a.reasons_ == b.reasons_; }

private:
    std::vector<GateRefusalReason> reasons_;
};

// The check made at the moment of acting. Writes nothing, keeps nothing.
struct Cleanup {
    Cleanup() = delete;

    // Approves the request only when the archive stands right for deleting anything (the
    // newest iPhone-backup run is a completed one; the newest import of each phone holding an
    // item is that phone's newest run, readable, accounted for its whole backup, and the probe
    // answers current for it) and every named message and attachment was on a phone in that
    // phone's newest completed import and is archived, and verified in each such import, and
    // every stored file of the approved items (attachments and companions of their messages) is present and whole on disk now:
    // `archive` (open in any mode; its own connection and layout) re-hashes each one through
    // `io`, bypassing the page cache, reporting through `files.progress`. Only the check made
    // as the owner acts re-hashes; a confirmation of the ranking, which runs over every safe
    // conversation on every look, asks for `sizeOnly` (presence and length, no contents read)
    // and leaves the reading of every byte to the moment of acting.
    //
    // The database reads run in one deferred transaction on the reader's connection; the probe
    // is asked once a phone, never without a completed import. Repeated identifiers count once.
    // Throws GateRefusal with every reason (see GateRefusalReason for the order); database
    // errors and the attachment store's BlobStoreError pass through unchanged.
    static ApprovedDeletionRequest gate(const DeletionRequest& request, CleanupReader& reader,
                                        const BackupFreshnessProbe& freshness, Date now, archive::Archive& archive,
                                        archive::BlobIO& io, const archive::PresenceCheckOptions& files = {});
};

}  // namespace cobaltmere::cleanup
