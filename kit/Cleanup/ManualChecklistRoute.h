#pragma once

#include "Cleanup/CleanupChecklistStore.h"
#include "Cleanup/CleanupReader.h"
#include "Cleanup/DeletionRoute.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::cleanup {

// The Messages application's address of a one-to-one conversation.
struct MessagesURL {
    MessagesURL() = delete;

    // "imessage://" or "sms://" (for SMS and RCS, services compared lower-cased) followed by the
    // percent-encoded address: the chat's single handle, or without handles its identifier and
    // service. Letters, marks, digits and "+@.-_" stay; every other byte is %XX in upper-case
    // hex. Nothing for a group (style 43, or two handles or more), another service, an empty
    // address or one that is not valid UTF-8. Pure.
    static std::optional<std::string> url(const ChatSummary& chat);

    // "Groups have no Messages URL; search for \"<name>\" in Messages".
    static std::string groupTooltip(std::string_view name);
};

// One chat's checklist for deleting it from the phone by hand: the fixed steps and the chat's
// Messages address, or why there is none. The owner deletes on the iPhone itself; the address
// is for a desktop that has a handler for it (the caller decides whether to offer it).
struct ManualChecklist {
    // The five steps, in order.
    static const std::array<std::string_view, 5>& standardSteps();
    // Why a chat that is no group has no address.
    static constexpr std::string_view noAddressReason = "This conversation has no address Messages can open.";

    // A group's reason quotes `displayName`, else the chat's fallback name.
    ManualChecklist(ChatSummary chat, const std::optional<std::string>& displayName);

    ChatSummary chat;
    std::vector<std::string> steps;
    std::optional<std::string> openInMessagesURL;
    // Absent exactly when the address is present.
    std::optional<std::string> openInMessagesDisabledReason;

    friend bool operator==(const ManualChecklist&, const ManualChecklist&) = default;
};

// The manual route: one step per approved item, each executed by recording a cleanup checklist
// for the item's chat and offering its conversation in Messages. Whether an item went can only
// be learned from the next backup import (RemovalConfirmation.h), so a step is never confirmed
// here: a run on this route stops after its first step, awaiting that import.
class ManualChecklistRoute final : public DeletionRoute {
public:
    // Opens an address; its answer is not consulted. Called from the route's thread.
    using OpenURL = std::function<bool(const std::string&)>;
    using Clock = std::function<Date()>;

    static constexpr std::string_view messageInstruction =
        "In Messages on the iPhone, touch and hold the message, tap More, select it and tap Delete.";
    static constexpr std::string_view attachmentInstruction =
        "In Messages on the iPhone, open the conversation's details, find the attachment and delete it.";

    ManualChecklistRoute(CleanupReader& reader, CleanupChecklistStore& checklists, OpenURL openURL, Clock clock);

    // The chat's checklist; nothing when the archive has no such chat. Throws database errors.
    std::optional<ManualChecklist> checklist(std::int64_t chatID, const std::optional<std::string>& displayName);

    DeletionRouteID id() const override { return DeletionRouteID::manual; }
    bool isAvailable() const override { return true; }
    DeletionPlan plan(const ApprovedDeletionRequest& request) override;
    // Without a chat: handed to the owner, nothing recorded or opened. Otherwise records a
    // checklist (its errors pass through, and then nothing is opened), then opens the chat's
    // address when it has one; always handedToUser.
    DeletionOutcome execute(const DeletionStep& step) override;
    // Always awaitingNextImport, reading nothing.
    ConfirmationState confirm(const DeletionStep& step) override;

    CleanupReader& reader;
    CleanupChecklistStore& checklists;

private:
    OpenURL openURL_;
    Clock clock_;
};

}  // namespace cobaltmere::cleanup
