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

// Double hashing: the hash's halves give a start and an odd step.
std::uint64_t GUIDFilter::bit(std::uint64_t hash, int probe) const {
    const std::uint64_t start = hash & 0xffffffffu;
    const std::uint64_t step = (hash >> 32) | 1u;
    return (start + static_cast<std::uint64_t>(probe) * step) & mask_;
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
