#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// A run of text that a tagger marks as a person's name: `length` bytes of UTF-8 from `offset`.
// A first name and a surname written together form one span.
struct PersonalNameSpan {
    std::size_t offset = 0;
    std::size_t length = 0;

    friend bool operator==(const PersonalNameSpan&, const PersonalNameSpan&) = default;
};

// Finds the personal names in a text. The platform offers no named-entity model here, so the
// program ships a small rule tagger of its own (CueNameTagger); places take any tagger, so a
// better one can replace it and tests can drive the tagged branches with a table.
class PersonalNameTagger {
public:
    virtual ~PersonalNameTagger() = default;
    // The spans of `text` (UTF-8) tagged as personal names, in the order of the text. Never
    // throws; safe to call from any thread at the same time.
    virtual std::vector<PersonalNameSpan> personalNames(std::string_view text) const = 0;
};

}  // namespace cobaltmere::enrichment
