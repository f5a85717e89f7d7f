#pragma once

#include "Cleanup/BackupFreshness.h"
#include "MessageSource/Identifiers.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace cobaltmere::cleanup {

using messagesource::AttachmentGUID;
using messagesource::MessageGUID;

// What someone is about to delete from the phone: messages (with their attachments) and
// attachments on their own, in the caller's order, repeats included. A plain value.
struct DeletionRequest {
    std::vector<MessageGUID> messages{};
    std::vector<AttachmentGUID> attachments{};

    bool isEmpty() const { return messages.empty() && attachments.empty(); }
    friend bool operator==(const DeletionRequest&, const DeletionRequest&) = default;
};

// One approved thing: a message or an attachment, named as the request named it, with its
// chat and the bytes it frees on the phone. A plain value.
struct ApprovedDeletionItem {
    // A message or an attachment; equal by case, then identifier.
    using Kind = std::variant<MessageGUID, AttachmentGUID>;

    Kind kind;
    // The archive chat of the message (for an attachment, of its message); absent without one.
    std::optional<std::int64_t> chatID;
    std::int64_t bytes = 0;

    // "message(<guid>)" or "attachment(<guid>)".
    static std::string text(const Kind& kind);

    friend bool operator==(const ApprovedDeletionItem&, const ApprovedDeletionItem&) = default;
};

std::ostream& operator<<(std::ostream& out, const ApprovedDeletionItem& item);

// The gate's approval (see Cleanup.h); only the gate makes one. A plain value.
struct ApprovedDeletionRequest {
    // The request exactly as it was passed in, repeats included.
    DeletionRequest request;
    // The completed iPhone-backup import the approval was judged against.
    std::int64_t importID = 0;
    Date approvedAt;
    // The approved messages in request order, then the approved attachments in request order;
    // one item per distinct identifier.
    std::vector<ApprovedDeletionItem> items;

    friend bool operator==(const ApprovedDeletionRequest&, const ApprovedDeletionRequest&) = default;
};

}  // namespace cobaltmere::cleanup
