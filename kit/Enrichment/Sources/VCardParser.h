#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// A small, tolerant reader of contact cards (vCard, any version: the version is not read) that
// takes from each card one display name with its phone numbers and e-mail addresses. The bytes
// come from strangers; any input gives a result without failing. Pure; safe from any thread.
namespace cobaltmere::enrichment::VCardParser {

struct Card {
    // Cleaned (NameText::cleanedName: no control or direction characters, white space made
    // single spaces, trimmed); never empty. The first of FN, N and ORG that is not empty once
    // cleaned.
    std::string name{};
    // TEL values in file order, as written but for a leading "tel:".
    std::vector<std::string> phones{};
    // EMAIL values in file order, unescaped.
    std::vector<std::string> emails{};

    friend bool operator==(const Card&, const Card&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const Card& card);

// The cards that have a name and at least one phone number or e-mail address, in file order.
// Bytes that start with a UTF-16 byte-order mark (either order) are read as UTF-16; others as
// UTF-8, or as ISO Latin-1 when they are not UTF-8; so are the bytes of a quoted-printable
// value. A UTF-8 byte-order mark at the start of the file or of any line (files joined
// together) is dropped.
std::vector<Card> parse(std::string_view bytes);

// A value with its escapes replaced, in this order: "\n" and "\N" by a space, "\," by ",",
// "\;" by ";", "\\" by "\".
std::string unescaped(std::string_view value);

// Quoted-printable decoding of a value's bytes; "=" not followed by two hexadecimal digits is
// kept. Decoded bytes that are not UTF-8 are read as ISO Latin-1.
std::string decodedQuotedPrintable(std::string_view value);

}  // namespace cobaltmere::enrichment::VCardParser
