/*
 * Leads the owner through deleting by hand, since nothing here can touch or observe the phone
 * itself. A chat's handle or identifier becomes a Messages address, which is joined with fixed
 * steps into a checklist, while approved items become numbered instructions. Executing a step
 * records a checklist for the item's chat before its address is offered, and confirmation is left
 * to a later import. The route keeps references to its reader and store, so both must outlive it.
 */
#include "Cleanup/ManualChecklistRoute.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

namespace cobaltmere::cleanup {

namespace {

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Letters, marks and digits of any script stay as they are, as do "+@.-_".
bool staysUnencoded(UChar32 codePoint) {
    // The range test must come before the cast. Without it U+012B would be cut to 0x2B and pass as
    // "+".
    if (codePoint < 0x80 && std::string_view("+@.-_").find(static_cast<char>(codePoint)) != std::string_view::npos) {
        return true;
    }
    // The macro yields one bit for the code point's general category. The number mask covers
    // letter-like and other numbers as well as decimal digits, so "½" stays too.
    const std::int32_t mask = U_GET_GC_MASK(codePoint);
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::optional<std::string> percentEncoded(const std::string& address) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address.data());
    const auto length = static_cast<std::int32_t>(address.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 codePoint = 0;
        // Moves offset past the whole sequence, so start to offset spans the bytes of one code
        // point. Malformed UTF-8 gives a negative code point, which rejects the whole address
        // instead of encoding part of it.
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) return std::nullopt;
        if (staysUnencoded(codePoint)) {
            encoded.append(address, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
            continue;
        }
        // Each byte of the sequence is escaped separately: a space becomes "%20", and "€", stored
        // as E2 82 AC, becomes "%E2%82%AC". The bytes are unsigned, so the shift always gives an
        // index from 0 to 15.
        for (std::int32_t index = start; index < offset; ++index) {
            encoded += '%';
            encoded += hex[bytes[index] >> 4];
            encoded += hex[bytes[index] & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

std::optional<std::string> MessagesURL::url(const ChatSummary& chat) {
    // Two or more handles mark a group even when the style does not say so.
    if (chat.style == ChatSummary::groupStyle || chat.handles.size() >= 2) return std::nullopt;
    // Address and service come from the same source, either the single handle or the chat. A
    // handle with an empty address does not fall back to the chat's identifier; it ends in no URL
    // below.
    const std::string address = chat.handles.size() == 1 ? chat.handles.front().address() : chat.identifier;
    const std::string service = lowered(chat.handles.size() == 1 ? chat.handles.front().service() : chat.service);
    std::string scheme;
    if (service == "imessage") {
        scheme = "imessage";
    } else if (service == "sms" || service == "rcs") {
        scheme = "sms";
    } else {
        return std::nullopt;
    }
    if (address.empty()) return std::nullopt;
    const auto encoded = percentEncoded(address);
    if (!encoded) return std::nullopt;
    return scheme + "://" + *encoded;
}

std::string MessagesURL::groupTooltip(std::string_view name) {
    return "Groups have no Messages URL; search for \"" + std::string(name) + "\" in Messages";
}

const std::array<std::string_view, 5>& ManualChecklist::standardSteps() {
    // The owner deletes on the iPhone itself: there is no Messages application on this computer.
    static const std::array<std::string_view, 5> steps = {
        "Make sure the archive is where you want it (Settings › Storage) and that it is itself backed up. "
        "Deleting from the phone is permanent.",
        "Open the conversation in Messages on your iPhone.",
        "To delete the whole conversation: in the list of conversations, swipe left on it and tap Delete. To "
        "delete only attachments: on the iPhone, Settings › General › iPhone Storage › Messages › Photos (or "
        "Videos), swipe left on each item.",
        "Deleting on the iPhone deletes on every device with Messages in iCloud, after a delay that can last up to "
        "about an hour. Deleted items stay in Recently Deleted for 30 days.",
        "When you are done, make a new backup of the iPhone and import it. Cobaltmere will confirm what was "
        "removed and that it is still here.",
    };
    return steps;
}

// Members are initialised in declaration order, so the chat is already in place when its URL is
// computed. The URL must read this->chat, because the parameter of the same name has been moved
// from by then.
ManualChecklist::ManualChecklist(ChatSummary chat, const std::optional<std::string>& displayName)
    : chat(std::move(chat)),
      steps(standardSteps().begin(), standardSteps().end()),
      openInMessagesURL(MessagesURL::url(this->chat)) {
    if (openInMessagesURL) return;
    if (this->chat.isGroup()) {
        openInMessagesDisabledReason = MessagesURL::groupTooltip(displayName ? *displayName : this->chat.fallbackName());
    } else {
        openInMessagesDisabledReason = std::string(noAddressReason);
    }
}

ManualChecklistRoute::ManualChecklistRoute(CleanupReader& reader, CleanupChecklistStore& checklists, OpenURL openURL,
                                           Clock clock)
    : reader(reader), checklists(checklists), openURL_(std::move(openURL)), clock_(std::move(clock)) {}

std::optional<ManualChecklist> ManualChecklistRoute::checklist(std::int64_t chatID,
                                                               const std::optional<std::string>& displayName) {
    auto chat = reader.chat(chatID);
    if (!chat) return std::nullopt;
    return ManualChecklist(std::move(*chat), displayName);
}

DeletionPlan ManualChecklistRoute::plan(const ApprovedDeletionRequest& request) {
    std::vector<DeletionStep> steps;
    steps.reserve(request.items.size());
    for (const ApprovedDeletionItem& item : request.items) {
        const bool isMessage = std::holds_alternative<MessageGUID>(item.kind);
        // The step number is the size before the push, so steps count from 0 in the order of the
        // request's items.
        steps.push_back(DeletionStep{static_cast<int>(steps.size()), item,
                                     std::string(isMessage ? messageInstruction : attachmentInstruction)});
    }
    return DeletionPlan(DeletionRouteID::manual, request, std::move(steps));
}

DeletionOutcome ManualChecklistRoute::execute(const DeletionStep& step) {
    if (!step.item.chatID) return DeletionOutcome::handedToUser();
    // Recording comes before the chat is looked up, so the checklist stands even when the chat is
    // not found or has no address. Without a clock the current date is used.
    checklists.record(*step.item.chatID, clock_ ? clock_() : currentDate());
    const auto chat = reader.chat(*step.item.chatID);
    if (!chat) return DeletionOutcome::handedToUser();
    const auto url = MessagesURL::url(*chat);
    if (!url) return DeletionOutcome::handedToUser();
    // The callback may be left empty; calling an empty std::function would throw.
    if (openURL_) openURL_(*url);
    return DeletionOutcome::handedToUser();
}

ConfirmationState ManualChecklistRoute::confirm(const DeletionStep&) { return ConfirmationState::awaitingNextImport(); }

}  // namespace cobaltmere::cleanup
