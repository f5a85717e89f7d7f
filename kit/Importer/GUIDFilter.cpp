#include "Importer/GUIDFilter.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace cobaltmere::importer {

namespace {

// Sixteen bits a guid keep false answers near two in a thousand with four probes; a
// million guids take 2 MiB.
std::uint64_t filterBits(std::int64_t plannedCount) {
    const auto wanted = static_cast<std::uint64_t>(std::clamp<std::int64_t>(plannedCount, 1, std::int64_t{1} << 32)) * 16;
    return std::max<std::uint64_t>(std::bit_ceil(wanted), 1u << 16);
}

std::uint64_t guidHash(std::string_view guid) { return std::hash<std::string_view>{}(guid); }

}  // namespace

GUIDFilter::GUIDFilter(std::int64_t plannedCount)
    : words_(filterBits(plannedCount) / 64), mask_(filterBits(plannedCount) - 1) {}

// All of a guid's bits lie within 64 bytes chosen by the hash's low half, so a look-up touches
// a cache line or two, not one a probe; the high half places the bits by double hashing.
std::uint64_t GUIDFilter::bit(std::uint64_t hash, int probe) const {
    const std::uint64_t lines = (mask_ + 1) / kLineBits;
    const std::uint64_t line = (hash & 0xffffffffu & (lines - 1)) * kLineBits;
    const std::uint64_t start = hash >> 32;
    const std::uint64_t step = (hash >> 48) | 1u;
    return line + ((start + static_cast<std::uint64_t>(probe) * step) & (kLineBits - 1));
}

void GUIDFilter::add(std::string_view guid) {
    const std::uint64_t hash = guidHash(guid);
    for (int probe = 0; probe < kProbes; ++probe) {
        const std::uint64_t index = bit(hash, probe);
        words_[index / 64] |= std::uint64_t{1} << (index % 64);
    }
}

bool GUIDFilter::mayHold(std::string_view guid) const {
    const std::uint64_t hash = guidHash(guid);
    for (int probe = 0; probe < kProbes; ++probe) {
        const std::uint64_t index = bit(hash, probe);
        if ((words_[index / 64] & (std::uint64_t{1} << (index % 64))) == 0) return false;
    }
    return true;
}

}  // namespace cobaltmere::importer
