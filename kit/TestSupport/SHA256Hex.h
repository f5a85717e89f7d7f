#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cobaltmere::testsupport {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits, the form in which the archive
// names blobs: what fixtures and tests compare stored contents and dumps by. Throws
// std::runtime_error when the digest cannot be made.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace cobaltmere::testsupport
