#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace cobaltmere::enrichment {

// A key or token. Every printed form is "<redacted>" and there is no conversion to text: the
// only way to the characters is exposed(), which code reads only to put them in a request or
// the keyring. Copies share one buffer, which is wiped when the last copy goes, so a secret
// passed between threads leaves no stray copies of its characters on the heap. Immutable; safe
// to share between threads.
class Secret {
public:
    // Takes the text unchanged (no trimming, no check) and wipes the string it was given.
    explicit Secret(std::string value);

    // The wrapped text, valid while this secret (or a copy of it) lives.
    std::string_view exposed() const;
    bool isEmpty() const;

    // The text with every occurrence of this secret replaced by "<redacted>", left to right
    // without overlap: compared character by character, where forms that Unicode counts as
    // canonically equivalent are equal, and also byte for byte. Secrets of fewer than four
    // user-perceived characters are never searched for and leave the text unchanged.
    std::string redact(std::string_view text) const;

    friend bool operator==(const Secret& left, const Secret& right) { return left.exposed() == right.exposed(); }

private:
    struct Storage;
    std::shared_ptr<const Storage> storage_;
};

// Both write "<redacted>", whatever the value; PrintTo is what the test framework prints.
std::ostream& operator<<(std::ostream& out, const Secret& secret);
void PrintTo(const Secret& secret, std::ostream* out);

}  // namespace cobaltmere::enrichment
