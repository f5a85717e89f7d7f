#pragma once

#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "Support/ColorTokens.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace cobaltmere::app {

// The rules of the transcript header's pill that tells whether a conversation's attachments
// are safely archived. Pure functions of their arguments and the current locale (QLocale's
// default); any thread.
class ArchiveStatusPill {
public:
    // What the pill shows; the symbol also identifies the status.
    struct Status {
        std::string_view symbol;
        ColorToken tint = ColorToken::verifiedTint;
        QString text;
        friend bool operator==(const Status&, const Status&) = default;
    };

    static constexpr std::string_view missingSymbol = "icloud.slash";
    static constexpr std::string_view unverifiedSymbol = "xmark.octagon.fill";
    static constexpr std::string_view partialSymbol = "exclamationmark.triangle.fill";
    static constexpr std::string_view verifiedSymbol = "checkmark.seal.fill";

    // The first that applies: none without counts or attachments; missing ("3 attachments
    // missing"); not verified; not fully archived; all verified with stored bytes ("Verified ·
    // 1.5 MB"); else none (for instance attachments only not on this Mac, or 0 bytes stored).
    static std::optional<Status> status(const archive::ConversationSummary& conversation,
                                        const std::optional<archive::AttachmentHealth>& health);
    // The pill's hover text for a status symbol, followed by how many attachments are archived
    // but were no longer on the phone, when there are any.
    static QString help(std::string_view symbol, const std::optional<archive::AttachmentHealth>& health);
    // The sentence about `count` attachments missing from the last backup.
    static QString missingHelp(std::int64_t count);
};

}  // namespace cobaltmere::app
