#include "MessageSource/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace cobaltmere::messagesource {

std::u16string toUTF16(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

std::string toUTF8(std::u16string_view utf16) {
    icu::UnicodeString text(false, utf16.data(), static_cast<int32_t>(utf16.size()));
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isDroppedFromNames(char32_t c) {
    const auto character = static_cast<UChar32>(c);
    return u_charType(character) == U_CONTROL_CHAR || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string cleanedName(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    bool space = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            space = !cleaned.empty();
            continue;
        }
        if (c >= 0 && isDroppedFromNames(static_cast<char32_t>(c))) continue;
        if (space) cleaned.push_back(' ');
        space = false;
        if (c < 0) {
            cleaned += "\uFFFD";
        } else {
            cleaned.append(name.substr(start, i - start));
        }
    }
    return cleaned;
}

}  // namespace cobaltmere::messagesource
