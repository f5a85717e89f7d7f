// Any bytes through the message body decoder (typedstream and keyed archive paths): it
// answers with text or with one of its reasons, never throws, crashes or runs away, and what
// it decodes is well-formed: UTF-16 without lone surrogates, attribute runs in order inside
// the text, the same answer every time.
#include "MessageSource/Body/TypedstreamDecoder.h"

#include "FuzzFields.h"

#include <unicode/utf16.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

// A lead unit followed by a trail unit is stepped over as one pair, so a surrogate that reaches
// the second test is alone. D83D DE00 passes; DE00 D83D fails at its first unit, and a lead unit
// at the very end fails because the bounds test stops the pair from matching.
bool isWellFormedUTF16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (U16_IS_LEAD(text[i]) && i + 1 < text.size() && U16_IS_TRAIL(text[i + 1])) {
            ++i;
        } else if (U16_IS_SURROGATE(text[i])) {
            return false;
        }
    }
    return true;
}

bool isKnownReason(std::string_view reason) {
    if (reason == "the body is zero bytes" || reason == "typedstream decoded to nothing") return true;
    // The sizes are those of the fixed text: 22 and 20 for the two prefixes, and 18 + 10 = 28 for
    // the last form's prefix and suffix together. Requiring more means the variable part cannot be
    // empty. Rewording a reason means changing its number as well.
    if (reason.starts_with("keyed archive raised: ") && reason.size() > 22) return true;
    if (reason.starts_with("typedstream raised: ") && reason.size() > 20) return true;
    return reason.starts_with("typedstream holds ") && reason.ends_with(", not text") && reason.size() > 28;
}

// Compares text, run ranges, attribute keys and the kinds of their values. Two failures with equal
// reasons match at once, before the attributed strings, which a failure lacks, are dereferenced.
bool sameShape(const TypedstreamDecoder::Result& left, const TypedstreamDecoder::Result& right) {
    if (left.reason() != right.reason() || left.isDecoded() != right.isDecoded()) return false;
    if (!left.isDecoded()) return true;
    const AttributedString& a = *left.attributedString();
    const AttributedString& b = *right.attributedString();
    if (a.text() != b.text() || a.runs().size() != b.runs().size()) return false;
    for (std::size_t i = 0; i < a.runs().size(); ++i) {
        const AttributedString::Run& x = a.runs()[i];
        const AttributedString::Run& y = b.runs()[i];
        if (x.location != y.location || x.length != y.length || x.attributes->size() != y.attributes->size()) return false;
        // The loop tests just the left iterator for the end, so the equal sizes checked above are
        // what keep the right one in range.
        for (auto p = x.attributes->begin(), q = y.attributes->begin(); p != x.attributes->end(); ++p, ++q)
            if (p->first != q->first || p->second.kind() != q->second.kind()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const TypedstreamDecoder::Result result = TypedstreamDecoder::decode(bytes);
    // Attribute values are left out: a NaN among them never equals itself.
    const TypedstreamDecoder::Result again = TypedstreamDecoder::decode(bytes);
    if (!sameShape(result, again)) fail("a body decodes the same way twice");
    const AttributedString* text = result.attributedString();
    // A null attributed string marks a failure: from here the result needs a known reason, while a
    // decoded one needs an empty reason.
    if (text == nullptr) {
        if (!isKnownReason(result.reason())) fail("a failure has one of the decoder's reasons");
        if (size == 0 && result.reason() != "the body is zero bytes") fail("zero bytes say so");
        return 0;
    }
    if (!result.reason().empty()) fail("decoded text comes without a reason");
    if (size == 0) fail("zero bytes hold no text");
    if (!isWellFormedUTF16(text->text())) fail("decoded text is well-formed UTF-16");
    // Holds the end of the previous run. Gaps between runs are allowed but overlaps are not: after
    // a run at 0 of length 3, one at 5 passes and one at 2 fails.
    std::size_t covered = 0;
    for (const AttributedString::Run& run : text->runs()) {
        if (run.length == 0 || run.location < covered || run.location + run.length > text->length())
            fail("attribute runs are in order, not empty, and inside the text");
        if (!run.attributes) fail("an attribute run has its attributes");
        covered = run.location + run.length;
        for (const auto& [key, value] : *run.attributes) {
            if (!isValidUTF8(key)) fail("an attribute key is well-formed UTF-8");
            // Looks the key up by position as well, so that the lookup and the list of runs cannot
            // disagree about what applies at a run's first unit.
            if (text->attribute(key, run.location) == nullptr) fail("a run's attribute is found at its start");
        }
    }
    for (const auto& span : text->spans("__kIMMessagePartAttributeName"))
        if (span.length == 0 || span.location + span.length > text->length()) fail("attribute spans lie inside the text");
    return 0;
}
