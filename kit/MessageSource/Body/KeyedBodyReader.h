#pragma once

#include "MessageSource/Body/AttributedString.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cobaltmere::messagesource {

// What a keyed archive (a "bplist" body) held, read with the same class allow-list as the
// platform's unarchiver: NSAttributedString, NSMutableAttributedString, NSString, NSDictionary,
// NSArray, NSNumber, NSData, NSURL, NSDate, NSValue (and their archived subclasses).
struct KeyedBodyOutcome {
    enum class Kind {
        // The archive's root object is an attributed or plain string.
        text,
        // A well-formed archive that holds no text: not a keyed archive at all, no root
        // object, a root of another class, or an object of a class outside the allow-list.
        // The typedstream reader gets its turn, as it would on the platform.
        notText,
        // The property list or the archive's object graph is damaged; `reason` says how.
        damaged,
    };

    Kind kind = Kind::notText;
    std::optional<AttributedString> text;
    std::string reason;
};

// Never throws for any input; every read is bounded (depth 32, an object budget).
// Pure; safe to call from any thread.
KeyedBodyOutcome readKeyedBody(std::span<const std::uint8_t> data);

}  // namespace cobaltmere::messagesource
