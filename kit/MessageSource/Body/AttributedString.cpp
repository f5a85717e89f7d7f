/*
 * Keeps a text with its attribute runs, and answers which value an attribute has at an offset or
 * over which ranges it holds. The constructor checks the runs once and the lookups rely on that:
 * the binary search needs their order, and the dereferences need non-null attributes.
 */
#include "MessageSource/Body/AttributedString.h"

#include <algorithm>

namespace cobaltmere::messagesource {

AttributedString::AttributedString(std::u16string text) : text_(std::move(text)) {}

AttributedString::AttributedString(std::u16string text, std::vector<Run> runs)
    : text_(std::move(text)), runs_(std::move(runs)) {
    std::size_t end = 0;
    for (const Run& run : runs_) {
        // The location is checked before the subtraction, which therefore cannot wrap, and
        // location + length is never formed for a run that would overflow it.
        if (run.length == 0 || run.location < end || run.location > text_.size() ||
            run.length > text_.size() - run.location || run.attributes == nullptr)
            throw std::invalid_argument("attribute runs must be ordered, non-empty and inside the text");
        end = run.location + run.length;
    }
}

const ArchivedObject* AttributedString::attribute(std::string_view key, std::size_t offset) const {
    // Finds the first run that starts after the offset; only the one before it can cover the
    // offset. With runs at 0 (length 5) and 10 (length 3), offset 7 lands on the first and is
    // rejected below, as 7 >= 5.
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                        [](std::size_t position, const Run& run) { return position < run.location; });
    if (after == runs_.begin()) return nullptr;
    const Run& run = *std::prev(after);
    if (offset >= run.location + run.length) return nullptr;
    const auto found = run.attributes->find(std::string(key));
    return found == run.attributes->end() ? nullptr : &found->second;
}

std::vector<AttributedString::AttributeSpan> AttributedString::spans(std::string_view key) const {
    std::vector<AttributeSpan> result;
    const std::string name(key);
    for (const Run& run : runs_) {
        const auto found = run.attributes->find(name);
        if (found == run.attributes->end()) continue;
        if (!result.empty()) {
            AttributeSpan& last = result.back();
            // A gap, or a run without the attribute, breaks the adjacency and starts a new span.
            if (last.location + last.length == run.location && last.value == found->second) {
                last.length += run.length;
                continue;
            }
        }
        result.push_back({run.location, run.length, found->second});
    }
    return result;
}

// Compares the runs as they are divided: one run of 4 differs from two runs of 2 with the same
// attributes.
bool operator==(const AttributedString& left, const AttributedString& right) {
    if (left.text_ != right.text_ || left.runs_.size() != right.runs_.size()) return false;
    for (std::size_t i = 0; i < left.runs_.size(); ++i) {
        const auto& a = left.runs_[i];
        const auto& b = right.runs_[i];
        if (a.location != b.location || a.length != b.length || *a.attributes != *b.attributes) return false;
    }
    return true;
}

}  // namespace cobaltmere::messagesource
