/*
 * Stores what the source says about deletion for one message, in two independent steps. A message
 * that sits in Recently Deleted gets a row tied to the current run; then each removed part is
 * hashed, looked up and, if not yet held, decoded and inserted. Source chat row ids are translated
 * through the run's chatIDs map, so that map has to be filled before this runs.
 */
#include "Importer/ImportEngine.h"
#include "MessageSource/AppleDate.h"
#include "MessageSource/UnicodeText.h"

#include <openssl/evp.h>

#include <map>
#include <string>

namespace cobaltmere::importer {

namespace {

// EVP_Digest sets length to 32 for SHA-256, so the text has 64 characters. The high half of a byte
// comes first: 0xa5 becomes "a5".
std::string sha256Hex(const messagesource::Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

// Nothing here updates or removes a row: a message that leaves Recently Deleted simply gets no
// row from later runs, and a removed part is stored once, the first time it is seen.
void ImportEngine::recordRecentlyDeleted(const messagesource::SourceMessage& message,
                                         const std::vector<messagesource::SourceAttachment>& attachments,
                                         std::int64_t messageID, std::optional<std::int64_t> chatID, RunState& run,
                                         MessageStatements& s) {
    using messagesource::AppleDate;
    if (message.isInRecentlyDeleted()) {
        std::optional<std::int64_t> deletedFrom;
        // Only the first recoverable chat counts. If it has no archive id, deletedFrom stays null
        // and the row is still written.
        if (const auto found = run.chatIDs.find(message.recoverableChatRowIDs.front()); found != run.chatIDs.end()) {
            deletedFrom = found->second;
        }
        s.insertRecentlyDeleted
            .bind(messageID, run.runID, deletedFrom, AppleDate::unixSecondsIfSet(message.recentlyDeletedDate),
                  message.recentlyDeletedDate, messageID, run.runID)
            .run();
    }
    if (message.deletedParts.empty()) return;

    // A removed part names the attachment by the guid it had when it was written; the source may
    // list that attachment under a newer guid with the old one as its original.
    std::map<std::string, std::string> currentGUIDs;
    for (const messagesource::SourceAttachment& attachment : attachments) {
        // Maps old guid to new: an attachment listed as B with original A gives A -> B.
        // Attachments without an original need no entry, since the lookup below falls back to the
        // name itself.
        if (attachment.originalGUID) currentGUIDs[attachment.originalGUID->rawValue()] = attachment.guid.rawValue();
    }

    archive::ImportReport::RecentlyDeletedCounts& counts = *run.report.counts.recentlyDeleted;
    for (const messagesource::SourceDeletedPart& part : message.deletedParts) {
        ++counts.partsRead;
        // The hash covers the raw bytes, not the decoded text, so a part keeps its identity
        // however it decodes. Different bytes at the same index count as a new part.
        const std::string hash = sha256Hex(part.partText);
        // The answer is copied into a bool before the reset, which readies the statement for the
        // next part.
        const bool held = s.lookupDeletedPart.bind(messageID, part.partIndex, hash).step().has_value();
        s.lookupDeletedPart.reset();
        if (held) continue;

        const messagesource::DeletedPartResolver::Resolved resolved =
            messagesource::DeletedPartResolver::resolve(part.partText);
        // A failed decode does not skip the part: it is inserted below with its bytes and state.
        // Since held parts have already been passed over, the warning is not repeated once the row
        // exists.
        if (resolved.failure) {
            problem(run, ImportStage::messages, ProblemSeverity::warning, std::string("recoverable_message_part"),
                    message.rowID, message.guid.rawValue(),
                    "deleted part " + std::to_string(part.partIndex) + " could not be decoded: " + *resolved.failure +
                        "; the raw bytes are kept");
        }
        std::optional<std::int64_t> partChat = chatID;
        if (part.chatRowID) {
            // The part's own chat wins when it has an archive id; otherwise the message's chat
            // stands.
            if (const auto found = run.chatIDs.find(*part.chatRowID); found != run.chatIDs.end()) partChat = found->second;
        }
        std::optional<std::string> attachmentGUID;
        if (resolved.attachmentGUID) {
            const std::string& named = resolved.attachmentGUID->rawValue();
            const auto current = currentGUIDs.find(named);
            attachmentGUID = current != currentGUIDs.end() ? current->second : named;
        }
        std::optional<std::string> text;
        if (resolved.text) text = messagesource::toUTF8(*resolved.text);
        s.insertDeletedPart
            .bind(messageID, run.runID, partChat, part.partIndex, AppleDate::unixSecondsIfSet(part.deleteDate),
                  part.deleteDate, part.partText, hash, text, attachmentGUID, messagesource::toText(resolved.state))
            .run();
        // partsRead minus partsNew is the number of parts that were already held.
        ++counts.partsNew;
    }
}

}  // namespace cobaltmere::importer
