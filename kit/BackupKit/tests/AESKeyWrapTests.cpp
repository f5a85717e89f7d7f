/*
 * Checks key wrapping in both directions against published vectors, then the two ways an input can
 * be turned down. Damaged bytes of a valid length give a result whose integrityCheckFailed() is
 * true, while lengths that cannot be right throw a BackupKitError with an exact text.
 */
#include "BackupKit/AESKeyWrap.h"
#include "BackupKit/tests/BackupTestValues.h"

#include "BackupKit/BackupKitError.h"
#include "TestSupport/BackupCrypto.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::hexBytes;

using testvalues::contents;

// The fields are hexadecimal text. wrapped is one 8-byte block longer than keyData: 16 bytes give
// 24, and 32 give 40.
struct RFCVector {
    const char* kek;
    const char* keyData;
    const char* wrapped;
};

// RFC 3394, section 4.
const RFCVector kVectors[] = {
    {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
     "1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5"},
    {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
     "96778B25AE6CA435 F92B5B97C050AED2 468AB8A17AD84E5D"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
     "64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7"},
    {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
     "28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21"},
};

TEST(AESKeyWrap, UnwrapsAndWrapsTheRFCVectors) {
    for (const RFCVector& vector : kVectors) {
        const auto kek = SecureBytes::copyOf(hexBytes(vector.kek));
        const auto keyData = SecureBytes::copyOf(hexBytes(vector.keyData));
        const AESKeyWrap::UnwrapResult result = AESKeyWrap::unwrap(hexBytes(vector.wrapped), *kek);
        // A failed check must stop the test here, since the next line dereferences result.key.
        ASSERT_FALSE(result.integrityCheckFailed()) << vector.wrapped;
        EXPECT_EQ(contents(*result.key), hexBytes(vector.keyData));
        EXPECT_EQ(AESKeyWrap::wrap(*keyData, *kek), hexBytes(vector.wrapped));
    }
}

TEST(AESKeyWrap, AnyFlippedBitFailsTheIntegrityCheckAndIsNotAnError) {
    const RFCVector& vector = kVectors[3];
    const auto kek = SecureBytes::copyOf(hexBytes(vector.kek));
    const Bytes wrapped = hexBytes(vector.wrapped);
    // The wrapped key has 320 bits and the step tries nine of them, 0 to 296. The position inside
    // the byte runs 0, 5, 2, 7, 4, 1, 6, 3, 0, so all eight are covered.
    for (std::size_t bit = 0; bit < wrapped.size() * 8; bit += 37) {
        Bytes damaged = wrapped;
        damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(AESKeyWrap::unwrap(damaged, *kek).integrityCheckFailed()) << "bit " << bit;
    }
}

TEST(AESKeyWrap, RefusesMalformedLengths) {
    const auto kek = SecureBytes::copyOf(Bytes(16, 1));
    // 16 is a multiple of 8 but under 24, and 41 is over 24 but no multiple of 8. The last row has
    // a valid wrapped length, so the refusal must come from the 20-byte key-encryption key.
    const struct {
        Bytes wrapped;
        std::shared_ptr<SecureBytes> kek;
        const char* text;
    } cases[] = {
        {Bytes(16, 0), kek, "wrapped length 16 is not a whole number of 8-byte blocks of at least 24"},
        {Bytes(41, 0), kek, "wrapped length 41 is not a whole number of 8-byte blocks of at least 24"},
        {Bytes(24, 0), SecureBytes::copyOf(Bytes(20, 1)), "key-encryption key is 20 bytes"},
    };
    for (const auto& c : cases) {
        try {
            AESKeyWrap::unwrap(c.wrapped, *c.kek);
            FAIL() << c.text;
        } catch (const BackupKitError& error) {
            EXPECT_EQ(error, BackupKitError::wrappedKeyMalformed(c.text));
        }
    }
    // 8 bytes are a single block and 20 are no whole number of blocks; key wrap needs at least two
    // whole ones.
    for (std::size_t length : {std::size_t{8}, std::size_t{20}}) {
        try {
            AESKeyWrap::wrap(*SecureBytes::copyOf(Bytes(length, 1)), *kek);
            FAIL() << length;
        } catch (const BackupKitError& error) {
            EXPECT_EQ(error, BackupKitError::wrappedKeyMalformed("key length " + std::to_string(length) +
                                                                 " cannot be wrapped"));
        }
    }
}

TEST(AESKeyWrap, WrapsAKeyUnderItself) {
    const auto key = SecureBytes::copyOf(Bytes(32, 7));
    // One object is passed as both arguments, so wrap must cope with inputs that share memory.
    const Bytes wrapped = AESKeyWrap::wrap(*key, *key);
    EXPECT_EQ(contents(*AESKeyWrap::unwrap(wrapped, *key).key), Bytes(32, 7));
}

}  // namespace
}  // namespace cobaltmere::backupkit
