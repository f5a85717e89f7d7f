#include "MessageSource/UnicodeText.h"

#include <unicode/unistr.h>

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

}  // namespace cobaltmere::messagesource
