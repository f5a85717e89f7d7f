/*
 * Checks the 44-byte stored form of a WrappedKey, a 4-byte little-endian class followed by 40
 * wrapped bytes, by parsing it, encoding it back and refusing other lengths.
 */
#include "BackupKit/WrappedKey.h"

#include "BackupKit/BackupKitError.h"
#include "TestSupport/BackupCrypto.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::patternBytes;

// Callers pass four class bytes, which the 40 pattern bytes bring to the required 44.
Bytes withClassBytes(Bytes classBytes) {
    const Bytes wrapped = patternBytes(40, 7);
    classBytes.insert(classBytes.end(), wrapped.begin(), wrapped.end());
    return classBytes;
}

TEST(WrappedKey, ReadsTheClassLittleEndian) {
    const WrappedKey key(withClassBytes({0x03, 0x00, 0x00, 0x00}));
    EXPECT_EQ(key.protectionClass, 3u);
    EXPECT_EQ(key.wrapped, patternBytes(40, 7));
    // The same 3 in the last byte is the most significant one: 3 times 16777216 is 50331648.
    EXPECT_EQ(WrappedKey(withClassBytes({0x00, 0x00, 0x00, 0x03})).protectionClass, 50331648u);
}

TEST(WrappedKey, EncodesBackTheSameBytes) {
    // The class is 0x8000010B. Its top bit is set and its four bytes all differ, so a sign or
    // byte-order mistake would show.
    const Bytes stored = withClassBytes({0x0B, 0x01, 0x00, 0x80});
    EXPECT_EQ(WrappedKey(stored).encoded(), stored);
}

TEST(WrappedKey, RefusesAnyLengthButFortyFour) {
    // 43 and 45 sit right beside the accepted length.
    for (std::size_t length : {std::size_t{0}, std::size_t{43}, std::size_t{45}}) {
        const Bytes bytes(length, 1);
        try {
            WrappedKey key{std::span<const std::uint8_t>(bytes)};
            FAIL() << "parsed " << length << " bytes";
        } catch (const BackupKitError& error) {
            EXPECT_EQ(error, BackupKitError::wrappedKeyMalformed(std::to_string(length) + " bytes, expected 44"));
        }
    }
}

}  // namespace
}  // namespace cobaltmere::backupkit
