#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::testsupport {

// One contact card as a test describes it; vCardText writes it in the vCard format.
struct VCardFixture {
    std::string version = "3.0";
    std::optional<std::string> formattedName{};
    // The structured name's five pieces, written as given (already escaped).
    std::optional<std::string> structuredName{};
    std::optional<std::string> organization{};
    std::vector<std::string> phones{};
    std::vector<std::string> emails{};
    // Between lines; vCard asks for CR LF.
    std::string lineEnd = "\r\n";
};

// BEGIN:VCARD, VERSION, FN, N, ORG, one TEL;TYPE=CELL per phone and one EMAIL;TYPE=INTERNET
// per address, END:VCARD; absent properties are left out.
std::string vCardText(const VCardFixture& card);

}  // namespace cobaltmere::testsupport
