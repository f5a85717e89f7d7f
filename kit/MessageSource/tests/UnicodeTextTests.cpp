#include "MessageSource/UnicodeText.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {

TEST(UnicodeText, RoundTripsTextOutsideTheBasicPlane) {
    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
    const std::u16string utf16 = toUTF16(utf8);
    EXPECT_EQ(utf16, (std::u16string{u'a', 0x00E9, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(toUTF8(utf16), utf8);
}

TEST(UnicodeText, ReplacesIllFormedInput) {
    EXPECT_EQ(toUTF16(std::string("a\xFF" "b")), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(toUTF8(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(toUTF16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

}  // namespace cobaltmere::messagesource
