#pragma once

#include "MessageSource/PropertyList/PropertyListError.h"
#include "MessageSource/PropertyList/PropertyListValue.h"

#include <cstdint>
#include <span>
#include <vector>

namespace cobaltmere::messagesource {

// A "bplist00" binary property list, read from outside bytes that are trusted in nothing:
// every offset, length, width and reference is checked before use. Reading a tree is bounded
// by a nesting depth of 32 below the root and by a budget of max(1000, 8 × object count)
// object reads, so a hostile file can neither exhaust the stack nor loop.
//
// Every failure throws PropertyListError with a short reason; nothing partial is returned.
// Immutable once built; safe to use from any thread.
class BinaryPropertyList {
public:
    static constexpr int maximumDepth = 32;

    // Copies the bytes and checks header and trailer. Throws PropertyListError
    // ("not a binary property list", "trailer is inconsistent").
    explicit BinaryPropertyList(std::span<const std::uint8_t> data);

    // Reads the whole tree below the top object with a fresh object budget. Throws
    // PropertyListError with the first defect met.
    PropertyListValue root() const;

    int offsetSize() const { return offsetSize_; }
    int referenceSize() const { return referenceSize_; }
    std::uint64_t objectCount() const { return objectCount_; }
    std::uint64_t offsetTableStart() const { return offsetTableStart_; }
    std::uint64_t topObject() const { return topObject_; }

private:
    class TreeReader;

    const std::vector<std::uint8_t> bytes_;
    int offsetSize_ = 0;
    int referenceSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t offsetTableStart_ = 0;
};

}  // namespace cobaltmere::messagesource
