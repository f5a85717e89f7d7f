/*
 * Fixes the exact wording, case and payload behaviour of the library's error type. A table pairs
 * errors built by the factory functions with the case and sentence they must give, then separate
 * tests cover equality and typed access to the payload. The sentences are compared in full, so a
 * change of wording in the error type has to be made here as well.
 */
#include "BackupKit/BackupKitError.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

// One row of the table: the error as a factory builds it, the case it must report and its full
// sentence.
struct DescriptionCase {
    BackupKitError error;
    BackupKitError::Case expectedCase;
    const char* description;
};

TEST(BackupKitError, DescribesEveryCaseInItsOwnWords) {
    using E = BackupKitError;
    // Some rows sit at the edge of a type. The size 18446744073709551615 is the largest 64-bit
    // unsigned value and must not print as -1, while flags -2 must keep their sign. An absent
    // declared size reads "nothing" instead of a number. For fileIDMismatch the first argument is
    // the expected identifier and the second the one found in the manifest, although the sentence
    // names them in the opposite order.
    const DescriptionCase cases[] = {
        {E::keybagMalformed("no SALT"), E::Case::keybagMalformed, "keybag malformed: no SALT"},
        {E::keybagIterationCountOutOfRange("DPIC", 20000001), E::Case::keybagIterationCountOutOfRange,
         "keybag DPIC iteration count 20000001 is out of range"},
        {E::wrappedKeyMalformed("43 bytes, expected 44"), E::Case::wrappedKeyMalformed,
         "wrapped key malformed: 43 bytes, expected 44"},
        {E::missingClassKey(4), E::Case::missingClassKey, "no key for protection class 4"},
        {E::keyUnwrapFailed(3), E::Case::keyUnwrapFailed, "a key for protection class 3 failed its integrity check"},
        {E::cryptoFailure("PBKDF2", -4308), E::Case::cryptoFailure, "PBKDF2 failed with CommonCrypto status -4308"},
        {E::ciphertextNotBlockAligned(17), E::Case::ciphertextNotBlockAligned,
         "encrypted file length 17 is not a multiple of 16"},
        {E::propertyListMalformed("bad trailer"), E::Case::propertyListMalformed, "property list malformed: bad trailer"},
        {E::fileRecordMalformed("no Size"), E::Case::fileRecordMalformed, "file record malformed: no Size"},
        {E::backupFileMissing("Info.plist"), E::Case::backupFileMissing, "the backup has no Info.plist"},
        {E::backupPlistInvalid("Manifest.plist", "encrypted but has no BackupKeyBag"), E::Case::backupPlistInvalid,
         "Manifest.plist is not valid: encrypted but has no BackupKeyBag"},
        {E::manifestFormatUnsupported("version 9"), E::Case::manifestFormatUnsupported,
         "unsupported backup format: version 9"},
        {E::backupInProgress("uploading"), E::Case::backupInProgress,
         "the backup is still being written (SnapshotState uploading)"},
        {E::manifestDatabase("no Files table"), E::Case::manifestDatabase, "Manifest.db: no Files table"},
        {E::fileIDMismatch("aaaa", "bbbb"), E::Case::fileIDMismatch,
         "manifest fileID bbbb does not match its domain and path (expected aaaa)"},
        {E::fileNotInManifest("HomeDomain"), E::Case::fileNotInManifest,
         "no manifest entry for the requested path in HomeDomain"},
        {E::notARegularFile(-2), E::Case::notARegularFile, "manifest entry is not a regular file (flags -2)"},
        {E::contentFileMissing("3d0d7e5fb2ce288813306e4d4636395e047a3d28"), E::Case::contentFileMissing,
         "content file 3d0d7e5fb2ce288813306e4d4636395e047a3d28 is missing from the backup"},
        {E::fileNotIntact("size_mismatch", 10, std::nullopt), E::Case::fileNotIntact,
         "size_mismatch: read 10 bytes, manifest says nothing"},
        {E::fileNotIntact("padding_invalid", 32, 18446744073709551615ull), E::Case::fileNotIntact,
         "padding_invalid: read 32 bytes, manifest says 18446744073709551615"},
        {E::io("read failed (5)"), E::Case::io, "I/O error: read failed (5)"},
        {E::wrongPassword(), E::Case::wrongPassword, "the backup password is not correct"},
        {E::manifestPaddingInvalid(), E::Case::manifestPaddingInvalid,
         "manifest_padding_invalid: Manifest.db did not decrypt cleanly"},
        {E::backupLocked(), E::Case::backupLocked, "the backup is encrypted and has not been unlocked"},
    };
    for (const DescriptionCase& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() yields a C string, so the text is compared with STREQ; EXPECT_EQ on two char
        // pointers would compare addresses.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorCase(), c.expectedCase) << c.description;
    }
}

TEST(BackupKitError, ComparesCaseAndEveryPayloadField) {
    using E = BackupKitError;
    EXPECT_EQ(E::wrongPassword(), E::wrongPassword());
    EXPECT_NE(E::io("read failed (5)"), E::io("read failed (6)"));
    // Both hold the same text "x", so only the case can tell them apart; the next line does the
    // same with class number 3.
    EXPECT_NE(E::keybagMalformed("x"), E::wrappedKeyMalformed("x"));
    EXPECT_NE(E::missingClassKey(3), E::keyUnwrapFailed(3));
    // A declared size of 10 differs from no declared size, even though the reason and the bytes
    // read are equal.
    EXPECT_NE(E::fileNotIntact("size_mismatch", 10, 10), E::fileNotIntact("size_mismatch", 10, std::nullopt));
    EXPECT_EQ(E::fileIDMismatch("a", "b"), E::fileIDMismatch("a", "b"));
    // Swapping the two identifiers must give a different error, which shows that each field is
    // compared with its own counterpart.
    EXPECT_NE(E::fileIDMismatch("a", "b"), E::fileIDMismatch("b", "a"));
}

TEST(BackupKitError, GivesItsPayloadToCallersThatAskForItsCase) {
    const BackupKitError error = BackupKitError::fileNotIntact("size_mismatch", 10, 12);
    const auto* payload = error.payloadIf<BackupKitError::FileNotIntact>();
    // ASSERT stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->declaredSize, 12u);
    // Asking for the payload of another case gives nullptr instead of throwing, so callers must
    // test the pointer before use.
    EXPECT_EQ(error.payloadIf<BackupKitError::IO>(), nullptr);
}

}  // namespace
}  // namespace cobaltmere::backupkit
