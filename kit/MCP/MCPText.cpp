/*
 * Cuts UTF-16 or UTF-8 text after a given number of grapheme clusters, using ICU's character break
 * rules. Each overload returns a short text at once; a longer one is wrapped in a UText and walked
 * by cutPoint, whose index is in the wrapper's own units: code units for UTF-16, bytes for UTF-8.
 * One break iterator per thread is reused across calls, so a call must set its own text before
 * moving it.
 */
#include "MCP/MCPText.h"

#include "MessageSource/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace cobaltmere::mcp::MCPText {

namespace {

// A break iterator holds a text and a position, so threads could not share one without a lock.
// When creation throws, the variable stays uninitialised and the thread's next call tries again.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("the character break rules are not available");
        return made;
    }();
    return *iterator;
}

// The native index (code unit or byte) after the first `maxCharacters` characters of `text`,
// or nothing when the text holds no more than that.
std::optional<std::int64_t> cutPoint(UText* text, std::int64_t length, std::size_t maxCharacters) {
    icu::BreakIterator& iterator = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    iterator.setText(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("the text could not be read for character breaks");
    // With maxCharacters 0 the loop is skipped and the boundary stays 0, so the caller returns the
    // ellipsis alone.
    std::int32_t boundary = iterator.first();
    for (std::size_t count = 0; count < maxCharacters; ++count) {
        boundary = iterator.next();
        if (boundary == icu::BreakIterator::DONE) return std::nullopt;
    }
    // Landing on the end means nothing was left out: "e" plus a combining accent, with a limit of
    // 1, gives boundary 2 of length 2 and stays whole.
    if (boundary >= length) return std::nullopt;
    return boundary;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

Cut cut(std::u16string_view text, std::size_t maxCharacters) {
    // A character is at least one code unit, so a short text needs no break rules.
    if (text.size() <= maxCharacters) return {messagesource::toUTF8(text), false};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> wrapped(
        utext_openUChars(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::runtime_error("the text could not be read for character breaks");
    const auto point = cutPoint(wrapped.get(), static_cast<std::int64_t>(text.size()), maxCharacters);
    if (!point) return {messagesource::toUTF8(text), false};
    return {messagesource::toUTF8(text.substr(0, static_cast<std::size_t>(*point))) + std::string(ellipsis), true};
}

Cut cut(std::string_view utf8, std::size_t maxCharacters) {
    // A character takes at least one byte, so the byte count can settle short texts here too.
    if (utf8.size() <= maxCharacters) return {std::string(utf8), false};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> wrapped(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) throw std::runtime_error("the text could not be read for character breaks");
    const auto point = cutPoint(wrapped.get(), static_cast<std::int64_t>(utf8.size()), maxCharacters);
    if (!point) return {std::string(utf8), false};
    return {std::string(utf8.substr(0, static_cast<std::size_t>(*point))) + std::string(ellipsis), true};
}

}  // namespace cobaltmere::mcp::MCPText
