#pragma once

#include "Enrichment/CueNameTagger.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finds where a phone number is written in the plain text of a mail and whose name stands next
// to it: before it on its line (a signature line, past a label such as "mobile:") or on one of
// the six lines above (a signature block with the name on top). Pure; safe from any thread. The
// body is whatever a stranger wrote: any bytes give an answer, ill-formed UTF-8 read as U+FFFD.
namespace cobaltmere::enrichment::SignatureExtractor {

struct Hit {
    // Absent when the number was found but no name beside it.
    std::optional<std::string> name{};
    // A name was found, the sender's name is known, and the two can name the same person.
    bool isSendersOwn = false;
    // The body has no quoted earlier mail, or the number stands above it.
    bool inSendersPart = false;
    // The number reads as the sender's own: it is in the sender's part, and its line names the
    // sender or nobody ("mobile: +1 …", "my cell 555 123 4567"), not somebody else ("Call Oskar
    // at +1 …"). Only such a number may stand for the sender when no name is beside it.
    bool isSendersNumber = false;

    friend bool operator==(const Hit&, const Hit&) = default;
};

// The first place the number `e164` is written (any written form the normalizer reads as it);
// nothing when it is not written in the body. The first line holding it decides, name or not.
// A name before the number on its line (past a signature dash of any kind and a label) is taken
// whoever sent the mail, when it fits the sender or the tagger confirms it; a line that reads as
// an organisation ("Riverside Dental") names nobody.
std::optional<Hit> analyze(std::string_view body, std::string_view e164,
                        const messagesource::PhoneNumberNormalizer& normalizer,
                        const std::optional<std::string>& senderName,
                        const PersonalNameTagger& tagger = *defaultPersonalNameTagger());

// The body's lines: every line-break character (LF, VT, FF, CR, NEL, LS, PS) ends one, so CR LF
// leaves an empty line between.
std::vector<std::string> lines(std::string_view body);

// A plausible name without a comma, not an organisation's, among the six lines above `index`,
// nearest first: the first that fits the sender, else the first that fits the nearest quoted
// From header's name, else the first the tagger confirms in those lines. analyze asks the
// sender's name only for a number whose line names nobody else (see Hit::isSendersNumber).
std::optional<std::string> nameAbove(const std::vector<std::string>& lines, std::size_t index,
                                     const std::optional<std::string>& senderName,
                                     const PersonalNameTagger& tagger = *defaultPersonalNameTagger());

// The display name of the nearest From header above line `above` ("From: Ann Berg <ann@…>",
// possibly behind quote marks); nothing when there is none or the nearest shows only an address.
std::optional<std::string> quotedSender(const std::vector<std::string>& lines, std::size_t above);

}  // namespace cobaltmere::enrichment::SignatureExtractor
