#pragma once

#include "MessageSource/Body/ArchivedObject.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::messagesource {

// Text with attributes over ranges of it, the way a message body is archived. Offsets and
// lengths count UTF-16 code units. Immutable; cheap to copy; safe to share between threads.
class AttributedString {
public:
    using Attributes = ArchivedObject::Dictionary;

    // A range of the text that carries one set of attributes.
    struct Run {
        std::size_t location = 0;
        std::size_t length = 0;
        std::shared_ptr<const Attributes> attributes;
    };

    // A maximal range over which one attribute has one value.
    struct AttributeSpan {
        std::size_t location = 0;
        std::size_t length = 0;
        ArchivedObject value;
    };

    // Plain text without attributes.
    explicit AttributedString(std::u16string text = {});

    // Runs must be in order, not overlap, have a length of at least 1 and lie inside the text;
    // ranges no run covers carry no attributes. Throws std::invalid_argument otherwise.
    AttributedString(std::u16string text, std::vector<Run> runs);

    const std::u16string& text() const { return text_; }
    std::size_t length() const { return text_.size(); }
    const std::vector<Run>& runs() const { return runs_; }

    // The value of one attribute at an offset; null when the offset carries no such attribute
    // or lies outside the text. Valid as long as this string lives.
    const ArchivedObject* attribute(std::string_view key, std::size_t offset) const;

    // The ranges over which the attribute is present, in order, adjacent ranges with equal
    // values joined.
    std::vector<AttributeSpan> spans(std::string_view key) const;

    friend bool operator==(const AttributedString& left, const AttributedString& right);

private:
    std::u16string text_;
    std::vector<Run> runs_;
};

}  // namespace cobaltmere::messagesource
