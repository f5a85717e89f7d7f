#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace cobaltmere::importer {

// A Bloom filter of guids: `mayHold` is false only for a guid never added, and true for a few
// in a thousand of the others when no more than the planned count were added. Used by one
// thread at a time.
class GUIDFilter {
public:
    // Sized for `plannedCount` guids; more may be added, at a higher rate of false answers.
    explicit GUIDFilter(std::int64_t plannedCount);

    void add(std::string_view guid);
    bool mayHold(std::string_view guid) const;

private:
    static constexpr int kProbes = 4;
    static constexpr std::uint64_t kLineBits = 512;
    std::uint64_t bit(std::uint64_t hash, int probe) const;

    std::vector<std::uint64_t> words_;
    const std::uint64_t mask_;
};

}  // namespace cobaltmere::importer
