#pragma once

#include <cstdint>
#include <limits>

namespace cobaltmere::importer {

// Sizes that a backup or a Messages database declares are taken as they come, and a crafted
// source can declare sizes whose sum 64 bits cannot hold. Totals of them stop at the largest
// value instead, and a negative declaration adds nothing.

// A declared size as a signed byte count; sizes past the signed range count as the largest.
inline std::int64_t declaredBytes(std::uint64_t declared) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return declared > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(declared);
}

// `total` + `more`, kept at the largest value rather than overflowing; `more` below 0 adds nothing.
inline std::int64_t addedBytes(std::int64_t total, std::int64_t more) {
    if (more <= 0) return total;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(total, more, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace cobaltmere::importer
