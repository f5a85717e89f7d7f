/*
 * Checks how class keys are recovered from a keybag and then used to open file keys. Keybags come
 * from a sample fixture or are written field by field when a test needs a defect in them.
 * Unlocking starts from a password and wipes it, while unwrapping a keybag starts from a key
 * already derived and leaves that key to its owner. A key that fails to unwrap is told as a wrong
 * password, whereas a keybag with missing or missized fields is told as malformed.
 */
#include "BackupKit/ClassKeys.h"
#include "BackupKit/tests/BackupTestValues.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/Keybag.h"
#include "BackupKit/PasscodeKeyDerivation.h"
#include "BackupKit/WrappedKey.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::KeybagFixture;
using testsupport::patternBytes;
using testsupport::thrown;

using testvalues::contents;

TEST(ClassKeys, RightPasswordUnlocksEveryPasscodeWrappedClass) {
    const KeybagFixture fixture = testsupport::sampleKeybagFixture("correct horse");
    const Keybag keybag(testsupport::buildKeybag(fixture));
    const auto password = SecureBytes::utf8("correct horse");

    const auto keys = ClassKeys::unlock(keybag, *password);
    // Class 5 is wrapped with the device's key only and is left out.
    EXPECT_EQ(keys->protectionClasses(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    // The expected key of class n is the pattern seeded with n, so a key filed under another class
    // would not match.
    for (std::uint32_t protectionClass = 1; protectionClass <= 4; ++protectionClass) {
        EXPECT_EQ(contents(*keys->classKey(protectionClass)), patternBytes(32, protectionClass));
    }
    // Asking for a class that was not unlocked gives null and does not throw.
    EXPECT_EQ(keys->classKey(5), nullptr);
    EXPECT_TRUE(password->isWiped());
}

TEST(ClassKeys, WrongPasswordIsToldAsSuchAndWiped) {
    const Keybag keybag(testsupport::buildKeybag(testsupport::sampleKeybagFixture("correct horse")));
    // One letter short of the right password.
    const auto password = SecureBytes::utf8("correct hors");
    const BackupKitError error = thrown<BackupKitError>([&] { ClassKeys::unlock(keybag, *password); });
    EXPECT_EQ(error, BackupKitError::wrongPassword());
    EXPECT_STREQ(error.what(), "the backup password is not correct");
    EXPECT_TRUE(password->isWiped());
}

TEST(ClassKeys, OneDamagedClassKeyLooksLikeAWrongPassword) {
    KeybagFixture fixture = testsupport::sampleKeybagFixture("pw");
    // Unwrapping skips the derivation, so the test derives the key itself from the same salts and
    // iteration counts it writes into the keybag below.
    const Bytes passcodeKey = testsupport::derivePasscodeKey(fixture);
    testsupport::KeybagWriter writer;
    writer.bytes("SALT", fixture.salt).number("ITER", fixture.iterations);
    writer.number("DPIC", *fixture.dataProtectionIterations).bytes("DPSL", *fixture.dataProtectionSalt);
    // The first UUID is the keybag's own; the later ones each open a class entry, so the order of
    // these writes matters.
    writer.bytes("UUID", Bytes(16, 0));
    Bytes damaged = testsupport::aesKeyWrap(patternBytes(32, 2), passcodeKey);
    // Wrapping a 32-byte key gives 40 bytes, so index 39 is the last one. A single flipped bit is
    // enough to fail the integrity check of AES key wrap.
    damaged[39] ^= 1;
    writer.bytes("UUID", Bytes(16, 1)).number("CLAS", 1).number("WRAP", 2).bytes("WPKY", testsupport::aesKeyWrap(patternBytes(32, 1), passcodeKey));
    writer.bytes("UUID", Bytes(16, 2)).number("CLAS", 2).number("WRAP", 2).bytes("WPKY", damaged);
    const auto key = SecureBytes::copyOf(passcodeKey);
    // Class 1 is intact, but one class that fails makes the whole call fail; no partial set of
    // keys is returned.
    EXPECT_EQ(thrown<BackupKitError>([&] { ClassKeys::unwrap(Keybag(writer.data()), *key); }),
              BackupKitError::wrongPassword());
    EXPECT_FALSE(key->isWiped());
}

TEST(ClassKeys, RefusesKeybagsWithoutUsablePasscodeWrappedKeys) {
    const auto key = SecureBytes::copyOf(Bytes(32, 9));
    // Writes a keybag with one entry, for class 2. A WRAP of 1 does not count as passcode-wrapped,
    // while 2 and 3 do, which is why the last two calls get as far as the checks on WPKY.
    const auto keybagWith = [](std::uint32_t wrap, std::optional<Bytes> wrappedKey) {
        testsupport::KeybagWriter writer;
        writer.bytes("SALT", Bytes(4, 1)).number("ITER", 1).bytes("UUID", Bytes(16, 0));
        writer.bytes("UUID", Bytes(16, 1)).number("CLAS", 2).number("WRAP", wrap);
        if (wrappedKey) writer.bytes("WPKY", *wrappedKey);
        return Keybag(writer.data());
    };
    EXPECT_EQ(thrown<BackupKitError>([&] { ClassKeys::unwrap(keybagWith(1, Bytes(40, 0)), *key); }),
              BackupKitError::keybagMalformed("no class key is wrapped with the backup password"));
    EXPECT_EQ(thrown<BackupKitError>([&] { ClassKeys::unwrap(keybagWith(2, std::nullopt), *key); }),
              BackupKitError::keybagMalformed("class 2 is passcode-wrapped but has no WPKY"));
    EXPECT_EQ(thrown<BackupKitError>([&] { ClassKeys::unwrap(keybagWith(3, Bytes(32, 0)), *key); }),
              BackupKitError::keybagMalformed("class 2 WPKY is 32 bytes, expected 40"));
}

// Holds class 3 alone, so a file key of another class has nothing to open it. The keybag is local
// to SetUp, and the keys are used after it is gone.
class UnlockedSingleClass : public testing::Test {
protected:
    void SetUp() override {
        KeybagFixture fixture = testsupport::sampleKeybagFixture("pw");
        // Class number, WRAP value and the class key itself, in that order.
        fixture.classes = {{3, 2, patternBytes(32, 3)}};
        const Keybag keybag(testsupport::buildKeybag(fixture));
        keys = ClassKeys::unlock(keybag, *SecureBytes::utf8("pw"));
    }

    std::shared_ptr<const ClassKeys> keys;
    const Bytes fileKey = patternBytes(32, 77);
};

TEST_F(UnlockedSingleClass, UnwrapsAFileKeyOfItsClass) {
    EXPECT_EQ(keys->protectionClasses(), (std::vector<std::uint32_t>{3}));
    const WrappedKey wrapped(testsupport::wrappedKeyRecord(3, fileKey, patternBytes(32, 3)));
    EXPECT_EQ(contents(*keys->unwrap(wrapped)), fileKey);
}

TEST_F(UnlockedSingleClass, RefusesFileKeysItCannotOpen) {
    const Bytes classThreeWrap(testsupport::aesKeyWrap(fileKey, patternBytes(32, 3)));
    // The bytes are a good wrap under class 3's key, but the label says 4, and the label decides
    // which key is looked up.
    EXPECT_EQ(thrown<BackupKitError>([&] { keys->unwrap(WrappedKey(4, classThreeWrap)); }),
              BackupKitError::missingClassKey(4));
    EXPECT_EQ(thrown<BackupKitError>(
                  [&] { keys->unwrap(WrappedKey(3, Bytes(classThreeWrap.begin(), classThreeWrap.end() - 1))); }),
              BackupKitError::wrappedKeyMalformed("39 wrapped bytes, expected 40"));
    // Wrapped under another key: a damaged record, not a wrong password.
    const Bytes foreignWrap(testsupport::aesKeyWrap(fileKey, patternBytes(32, 4)));
    EXPECT_EQ(thrown<BackupKitError>([&] { keys->unwrap(WrappedKey(3, foreignWrap)); }),
              BackupKitError::keyUnwrapFailed(3));
}

}  // namespace
}  // namespace cobaltmere::backupkit
