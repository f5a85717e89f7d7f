/*
 * Pins PBKDF2 derivation to known answers, then checks the two-stage passcode derivation built on
 * it, the size of the key, the error for refused iteration counts and the wiping of the
 * intermediate key. Passwords go in as SecureBytes, and the tests copy derived keys out with
 * contents() to compare them. The two-stage test sends one fixture through both derive overloads,
 * so the keybag form and the form with explicit parameters must agree. The last test installs a
 * static release observer and has to remove it before its own buffers are freed.
 */
#include "BackupKit/PasscodeKeyDerivation.h"
#include "BackupKit/tests/BackupTestValues.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/CryptoStatus.h"
#include "BackupKit/Keybag.h"
#include "TestSupport/BackupCrypto.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::hexBytes;
using testsupport::textBytes;
using PRF = PasscodeKeyDerivation::PseudoRandomFunction;

using testvalues::contents;

// One known answer. leadingBytes is hex and may be shorter than the derived key, so only that
// prefix is compared. The password and salt are std::string because one vector carries NUL bytes
// inside them.
struct Vector {
    PRF prf;
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    const char* leadingBytes;
};

TEST(PasscodeKeyDerivation, ReproducesThePublishedPBKDF2Vectors) {
    // The vector with embedded NULs needs its explicit lengths, 9 and 5. Built from the literals
    // alone, the strings would stop at "pass" and "sa".
    const Vector vectors[] = {
        // RFC 6070 (HMAC-SHA1, 20-byte results).
        {PRF::sha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {PRF::sha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {PRF::sha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {PRF::sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a96"},
        {PRF::sha1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        // HMAC-SHA256.
        {PRF::sha256, "password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {PRF::sha256, "password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {PRF::sha256, "password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {PRF::sha256, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
    };
    for (const Vector& vector : vectors) {
        const auto password = SecureBytes::utf8(vector.password);
        const auto key = PasscodeKeyDerivation::pbkdf2(*password, textBytes(vector.salt), vector.iterations, vector.prf);
        const Bytes expected = hexBytes(vector.leadingBytes);
        const Bytes derived = contents(*key);
        // This has to be an ASSERT: the next check cuts expected.size() bytes, up to 32, from the
        // front of derived, and a shorter key would send that range past its end.
        ASSERT_EQ(derived.size(), 32u);
        // PBKDF2 output is made block by block, so asking for more bytes does not change the
        // earlier ones. The first 20 bytes of a 32-byte SHA-1 key are therefore the whole 20-byte
        // published result.
        EXPECT_EQ(Bytes(derived.begin(), derived.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected)
            << vector.password << " " << vector.iterations;
    }
}

// Expected keys worked out by a separate PBKDF2 written from RFC 8018 (Python's hmac and
// hashlib, one HMAC block at a time), not by the library this code calls.
TEST(PasscodeKeyDerivation, TwoStageDerivationRunsSHA256FirstThenSHA1) {
    // The two accented letters take two bytes each in UTF-8, so this password is 10 bytes long and
    // the expected keys hold only for exactly those bytes.
    testsupport::KeybagFixture fixture = testsupport::sampleKeybagFixture("p\xC3\xA4ssw\xC3\xB6rd");
    fixture.salt = textBytes("keybag-salt-abcdefgh");
    fixture.iterations = 10;
    fixture.dataProtectionSalt = textBytes("dp-salt-0123456789ab");
    fixture.dataProtectionIterations = 20;
    const Bytes twoStageExpected = hexBytes("886cc74e461eeaa37264a78c1e68231dd4c0b0b5b8723cc9f86ffc0d7e05ed69");
    const Bytes oneStageExpected = hexBytes("1c87fded50cd832982792b49c05aca2fbafe84a5579d597e7497392f56ba1cd2");

    const auto password = SecureBytes::utf8(fixture.password);
    const Keybag twoStage(testsupport::buildKeybag(fixture));
    EXPECT_EQ(contents(*PasscodeKeyDerivation::derive(*password, twoStage)), twoStageExpected);
    EXPECT_EQ(contents(*PasscodeKeyDerivation::derive(*password, fixture.salt, 10,
                                                      *fixture.dataProtectionSalt, 20)),
              twoStageExpected);

    // The resets have to come after the two-stage checks, which dereference dataProtectionSalt.
    // The same password, salt and 10 iterations must now give the other expected key.
    fixture.dataProtectionSalt.reset();
    fixture.dataProtectionIterations.reset();
    const Keybag oneStage(testsupport::buildKeybag(fixture));
    EXPECT_EQ(contents(*PasscodeKeyDerivation::derive(*password, oneStage)), oneStageExpected);
    EXPECT_EQ(contents(*PasscodeKeyDerivation::derive(*password, fixture.salt, 10, std::nullopt, std::nullopt)),
              oneStageExpected);

    // The password belongs to the caller: still there afterwards.
    EXPECT_FALSE(password->isWiped());
}

// Covers both ends: an empty password with a one-byte salt in one stage, and a 1000-byte password
// with a 300-byte salt in two stages. That password is longer than the 64-byte HMAC block, so HMAC
// hashes it down before use.
TEST(PasscodeKeyDerivation, KeyIsAlways32BytesWhateverTheInputLengths) {
    const auto empty = SecureBytes::zeroed(0);
    const auto longPassword = SecureBytes::copyOf(Bytes(1000, 'x'));
    EXPECT_EQ(PasscodeKeyDerivation::derive(*empty, Bytes(1, 1), 1, std::nullopt, std::nullopt)->count(), 32u);
    EXPECT_EQ(PasscodeKeyDerivation::derive(*longPassword, Bytes(300, 1), 2, Bytes(1, 2), 3)->count(), 32u);
}

// FAIL() returns from the test instead of throwing, so the catch blocks cannot mistake a missing
// error for the expected one.
TEST(PasscodeKeyDerivation, ReportsARefusedDerivationWithItsStatus) {
    const auto password = SecureBytes::utf8("password");
    try {
        PasscodeKeyDerivation::pbkdf2(*password, textBytes("salt"), 0, PRF::sha1);
        FAIL() << "derived with no iterations";
    } catch (const BackupKitError& error) {
        EXPECT_EQ(error, BackupKitError::cryptoFailure("PBKDF2", CryptoStatus::unspecifiedError));
    }
    try {
        // 0x80000000 is 2147483648, one more than a signed 32-bit integer holds.
        PasscodeKeyDerivation::pbkdf2(*password, textBytes("salt"), 0x80000000u, PRF::sha256);
        FAIL() << "derived with more iterations than the library takes";
    } catch (const BackupKitError& error) {
        EXPECT_EQ(error.description(), "PBKDF2 failed with CommonCrypto status -4300");
    }
}

TEST(PasscodeKeyDerivation, LeavesNoIntermediateKeyBehind) {
    // Static storage lets the observer lambda reach the counters without capturing anything.
    static std::atomic<int> releasedWithSecret{0};
    static std::atomic<int> released{0};
    SecureBytes::setReleaseObserverForTesting([](std::span<const std::uint8_t> pages) {
        ++released;
        for (std::uint8_t byte : pages) {
            // One nonzero byte is enough. Returning here counts a buffer once, however many bytes
            // of it are left.
            if (byte != 0) {
                ++releasedWithSecret;
                return;
            }
        }
    });
    const auto password = SecureBytes::utf8("password");
    // Both salts are given so that both stages run; the key passed from the first to the second is
    // the buffer this test is about.
    const auto key = PasscodeKeyDerivation::derive(*password, Bytes(8, 1), 2, Bytes(8, 2), 2);
    // Removed while password and key are still alive, so their release at the end of the test is
    // not observed and released stays at 1.
    SecureBytes::setReleaseObserverForTesting(nullptr);
    // Only the intermediate key was released, and it was wiped before its pages went back.
    EXPECT_EQ(released, 1);
    EXPECT_EQ(releasedWithSecret, 0);
    EXPECT_FALSE(key->isWiped());
}

}  // namespace
}  // namespace cobaltmere::backupkit
