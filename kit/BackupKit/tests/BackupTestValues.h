#pragma once

#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/SecureBytes.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace cobaltmere::backupkit::testvalues {

// A copy of a secure buffer's bytes, for comparing with expected values.
inline std::vector<std::uint8_t> contents(const SecureBytes& buffer) {
    return buffer.withUnsafeBytes(
        [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// The date so many seconds after 1970.
inline Date at(std::int64_t unixSeconds) { return Date(std::chrono::seconds(unixSeconds)); }

}  // namespace cobaltmere::backupkit::testvalues
