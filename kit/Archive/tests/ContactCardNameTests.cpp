/*
 * Pins which text of a vCard becomes the contact's name, through a table of small cards, then by
 * encoding and by size. The checks share one helper that hands the card over as raw bytes, so
 * stray line breaks and bytes that are not UTF-8 arrive unchanged. A card without a usable name
 * must give nullopt rather than an empty string.
 */
#include "Archive/ContactCardName.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::archive {
namespace {

std::optional<std::string> nameOf(std::string_view card) {
    return contactCardName({reinterpret_cast<const std::uint8_t*>(card.data()), card.size()});
}

TEST(ContactCardName, FormattedNameBeatsStructuredName) {
    struct Case {
        std::string_view card;
        std::optional<std::string> expected;
    };
    // N holds the family name first, so "Doe;John" gives "John Doe". A filled FN wins even when it
    // follows N, and an empty one falls back to N. Of repeated lines the first FN counts but the
    // last N does.
    const Case cases[] = {
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;;;\r\nEND:VCARD\r\n", "John Doe"},
        {"BEGIN:VCARD\nN:Doe;John;;;\nFN:Johnny D\nEND:VCARD\n", "Johnny D"},
        {"BEGIN:VCARD\nFN:First\nFN:Second\nEND:VCARD\n", "First"},
        {"BEGIN:VCARD\nFN:\nN:Doe;;;;\nEND:VCARD\n", "Doe"},
        {"BEGIN:VCARD\nN:;Ana;;;\nEND:VCARD\n", "Ana"},
        {"BEGIN:VCARD\nN:Old;One\nN:New;Two\nEND:VCARD\n", "Two New"},
        {"BEGIN:VCARD\nN:Doe\nEND:VCARD\n", "Doe"},
        {"BEGIN:VCARD\nN:;;;;\nEND:VCARD\n", std::nullopt},
        {"BEGIN:VCARD\nVERSION:3.0\nTEL:+15550100\nEND:VCARD\n", std::nullopt},
        {"fn;charset=utf-8:Ana", "Ana"},
        {"  \tFN:  Spaced Out \t ", "Spaced Out"},
        {";FN:Leading Semicolon", "Leading Semicolon"},
        {"item1.FN:Grouped\nN:Doe;Jane", "Jane Doe"},
        {"FN:A\\, B", "A\\, B"},
        {"NOTE:FN:not a name\nN:Real;Name", "Name Real"},
        {"FN:Line\rN:x;y", "Line"},
        {"N:a;b\xE2\x80\xA8" "FN:After a separator", "After a separator"},
        {"", std::nullopt},
        {"no colon at all", std::nullopt},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(nameOf(test.card), test.expected) << test.card;
    }
}

TEST(ContactCardName, BytesThatAreNotUTF8AreReadAsLatin1) {
    // 0xE9 followed by a space is no valid UTF-8 sequence, so the bytes become the two-byte forms
    // C3 A9 and C3 BC.
    EXPECT_EQ(nameOf("FN:Jos\xE9 M\xFCller\n"), "Jos\xC3\xA9 M\xC3\xBCller");
    EXPECT_EQ(nameOf("FN:Jos\xC3\xA9\n"), "Jos\xC3\xA9");
    // In Latin-1 the byte 0x85 is a line break of its own.
    EXPECT_EQ(nameOf("N:Doe;Jane\x85" "FN:\xE9" "ric"), "\xC3\xA9ric");
}

TEST(ContactCardName, CardsOfAMillionBytesOrMoreAreNotRead) {
    const std::string head = "BEGIN:VCARD\nFN:Big Card\nNOTE:";
    const auto cardOfSize = [&](std::size_t size) {
        std::string card = head;
        card.resize(size, 'x');
        return card;
    };
    // The limit is exclusive and covers the whole card, even with FN in its first bytes.
    EXPECT_EQ(nameOf(cardOfSize(999'999)), "Big Card");
    EXPECT_EQ(nameOf(cardOfSize(1'000'000)), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::archive
