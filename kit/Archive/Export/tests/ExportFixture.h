#pragma once

#include "TestSupport/FixtureArchive.h"

#include <cstdint>
#include <string>
#include <string_view>

// A small archive of conversations for the export's tests: people, chats, messages and stored
// attachments written through the fixture archive, so what an export reads is what an import
// would have left.
namespace cobaltmere::archive::exporttests {

class ExportFixture {
public:
    testsupport::FixtureArchive archive;
    std::int64_t ann = archive.addHandle({.address = "+14155550100"});
    std::int64_t bob = archive.addHandle({.address = "bob@example.com"});
    std::int64_t chat = archive.addChat({.guid = "iMessage;-;+14155550100", .handleIDs = {ann}});

    // Runs `body` in one transaction: thousands of rows then cost one sync instead of one each.
    template <typename Body>
    void batch(Body&& body) {
        archive.connection().run("BEGIN IMMEDIATE", std::vector<sqlitekit::SQLiteBindable>{});
        body();
        archive.connection().run("COMMIT", std::vector<sqlitekit::SQLiteBindable>{});
    }

    // A text message of the chat at `date` (seconds since 1970).
    std::int64_t text(std::u16string body, double date, bool fromMe = false, std::int64_t inChat = 0) {
        return archive.addMessage({.guid = "m" + std::to_string(++serial_),
                                   .chatID = inChat ? inChat : chat,
                                   .senderHandleID = fromMe ? std::nullopt : std::optional<std::int64_t>(ann),
                                   .isFromMe = fromMe,
                                   .date = date,
                                   .text = std::move(body)});
    }

    // An attachment of `message` whose content lies verified in the store; gives its id.
    std::int64_t storedAttachment(std::int64_t message, std::string transferName, std::string_view content,
                                  const std::string& kind = "image") {
        const std::int64_t id = archive.addAttachment(
            {.guid = "a" + std::to_string(++serial_), .messageID = message, .transferName = std::move(transferName),
             .totalBytes = static_cast<std::int64_t>(content.size())});
        const std::string digest = archive.storeBlob(content, kind);
        archive.linkBlob(id, digest);
        archive.addAttachmentState(id, "verified");
        return id;
    }

    // An attachment the import recorded in `state` without a stored copy.
    std::int64_t unstoredAttachment(std::int64_t message, std::string transferName, const std::string& state) {
        const std::int64_t id = archive.addAttachment({.guid = "a" + std::to_string(++serial_),
                                                       .messageID = message,
                                                       .transferName = std::move(transferName),
                                                       .totalBytes = 1234});
        archive.addAttachmentState(id, state);
        return id;
    }

    // A long conversation for the benchmarks: `messages` messages a minute apart, texts of a
    // sentence or two with a link now and then, every `messages / attachments`-th carrying a
    // stored picture of `attachmentBytes` distinct bytes.
    void fillLongConversation(int messages, int attachments, std::size_t attachmentBytes) {
        const int every = attachments > 0 ? messages / attachments : messages + 1;
        batch([&] {
            for (int index = 0; index < messages; ++index) {
                std::u16string body = u"Message number " + toU16(std::to_string(index)) +
                                      u", with a sentence or two of ordinary text & a <tag> to escape.";
                if (index % 25 == 0) body += u" See https://example.com/page/" + toU16(std::to_string(index));
                const std::int64_t id = text(std::move(body), 1'700'000'000.0 + index * 60.0, index % 2 == 0);
                if (attachments > 0 && index % every == 0 && index / every < attachments) {
                    std::string content(attachmentBytes, '\0');
                    for (std::size_t at = 0; at < content.size(); ++at)
                        content[at] = static_cast<char>((at * 131 + static_cast<std::size_t>(index) * 7919) >> 3);
                    storedAttachment(id, "IMG_" + std::to_string(index) + ".JPG", content);
                }
            }
        });
    }

private:
    static std::u16string toU16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

    int serial_ = 0;
};

}  // namespace cobaltmere::archive::exporttests
