/*
 * Renders approved items as readable text. Plan checking in DeletionRoute.cpp also hashes this
 * text and quotes it in its refusal, so the wording here shows up in those errors.
 */
#include "Cleanup/DeletionRequest.h"

namespace cobaltmere::cleanup {

std::string ApprovedDeletionItem::text(const Kind& kind) {
    if (const auto* message = std::get_if<MessageGUID>(&kind)) return "message(" + message->rawValue() + ")";
    return "attachment(" + std::get<AttachmentGUID>(kind).rawValue() + ")";
}

std::ostream& operator<<(std::ostream& out, const ApprovedDeletionItem& item) {
    out << ApprovedDeletionItem::text(item.kind) << " chat=";
    if (item.chatID) {
        out << *item.chatID;
    } else {
        out << "none";
    }
    return out << " bytes=" << item.bytes;
}

}  // namespace cobaltmere::cleanup
