#pragma once

#include "MessageSource/PropertyList/PropertyListValue.h"

#include <cstdint>
#include <optional>
#include <span>

namespace cobaltmere::backupkit {

// Parses the bytes of a property list file in either form that Finder backups use: binary
// ("bplist00", through our own bounded reader) or XML (through libplist). Gives nothing when
// the bytes are neither, when the XML nests deeper than the binary reader allows (32 levels
// below the root), or when they are too large for libplist (4 GiB and more).
//
// XML integers are read as signed 64-bit values, as the format defines them; XML dates keep
// libplist's whole-second-and-microsecond precision; an XML string ends at a NUL inside it. Pure; safe to call from any thread.
std::optional<messagesource::PropertyListValue> parsePropertyList(std::span<const std::uint8_t> bytes);

}  // namespace cobaltmere::backupkit
