/*
 * Builds a card's text line by line, ending each line, the last included, with the fixture's own
 * line ending.
 */
#include "TestSupport/VCardWriter.h"

namespace cobaltmere::testsupport {

std::string vCardText(const VCardFixture& card) {
    std::string text;
    const auto line = [&](const std::string& content) { text += content + card.lineEnd; };
    line("BEGIN:VCARD");
    line("VERSION:" + card.version);
    // Only an absent value is skipped; a present but empty one still writes "FN:".
    if (card.formattedName) line("FN:" + *card.formattedName);
    if (card.structuredName) line("N:" + *card.structuredName);
    if (card.organization) line("ORG:" + *card.organization);
    for (const std::string& phone : card.phones) line("TEL;TYPE=CELL:" + phone);
    for (const std::string& email : card.emails) line("EMAIL;TYPE=INTERNET:" + email);
    line("END:VCARD");
    return text;
}

}  // namespace cobaltmere::testsupport
