#pragma once

#include "MessageSource/Body/AttributedString.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cobaltmere::messagesource {

// Turns a message's archived attributed body (the attributedBody column) into an attributed
// string, or into a one-line reason why it gives no text. Bodies beginning with "bplist" are
// read as keyed archives first; everything else, and every keyed archive that is well formed
// but holds no text, is read as a typedstream (the bytes 04 0B and "streamtyped").
//
// Reasons, exactly: "the body is zero bytes"; "keyed archive raised: " + what was damaged;
// "typedstream raised: " + what was damaged; "typedstream holds " + class name + ", not text";
// "typedstream decoded to nothing".
//
// Never throws and never crashes, whatever the bytes; holds no state; safe to call from any
// thread at the same time.
class TypedstreamDecoder {
public:
    class Result {
    public:
        static Result decoded(AttributedString text);
        static Result undecodable(std::string reason);

        bool isDecoded() const { return text_.has_value(); }
        // The decoded string; null when undecodable. Valid as long as this result lives.
        const AttributedString* attributedString() const { return text_ ? &*text_ : nullptr; }
        // Empty when decoded.
        const std::string& reason() const { return reason_; }

        friend bool operator==(const Result&, const Result&) = default;

    private:
        std::optional<AttributedString> text_;
        std::string reason_;
    };

    static Result decode(std::span<const std::uint8_t> data);
};

}  // namespace cobaltmere::messagesource
