#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::messagesource {

// One web link found in a message's text.
struct DetectedLink {
    // 0-based position among the links accepted for the body.
    int ordinal = 0;
    // The absolute address: as written for a link with a scheme, "http://" before a bare
    // address; characters outside ASCII percent-encoded as UTF-8, a host outside ASCII in its
    // ASCII (IDNA) form.
    std::string url;
    // The host in lower case. Every link this detector keeps has one.
    std::optional<std::string> host;
    // Where the link stands in the text it was found in, in UTF-16 code units, so the same
    // offsets serve the importer, the transcript and the export.
    std::int64_t location = 0;
    std::int64_t length = 0;

    friend bool operator==(const DetectedLink&, const DetectedLink&) = default;
};

// Finds web links in message text: addresses with a scheme and "://", addresses beginning
// "www.", and bare host names whose last label is a well-known top-level domain (never the
// domain of an e-mail address). Only "http" and "https" links (the scheme compared in lower
// case) with a host are kept; others are skipped and use up no ordinal. Trailing punctuation
// and unbalanced closing brackets are not part of a link.
// Pure; safe to call from any thread at the same time.
struct LinkDetector {
    LinkDetector() = delete;

    // The links in text order, each with its range in `text`; none for the empty text.
    static std::vector<DetectedLink> links(std::u16string_view text);
};

}  // namespace cobaltmere::messagesource
