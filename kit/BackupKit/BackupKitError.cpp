/*
 * Builds errors and their readable text. A factory moves its arguments into the payload struct of
 * one case and hands that to the constructor, which stores it and has describe turn it into a
 * sentence straight away. The payload's type alone decides which sentence is used. The factories
 * check nothing: whether a value is out of range or a length misaligned is settled by the code
 * that throws.
 */
#include "BackupKit/BackupKitError.h"

#include <type_traits>
#include <utility>

namespace cobaltmere::backupkit {

namespace {

// A Case value is used here as the index of its struct in Payload, so the two lists must keep the
// same order. The count catches an added or removed struct; the two positions below catch a shift
// that reaches them. Reordering other entries means comparing both lists by hand.
static_assert(std::variant_size_v<BackupKitError::Payload> == 23);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BackupKitError::Case::backupLocked),
                                                         BackupKitError::Payload>,
                             BackupKitError::BackupLocked>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BackupKitError::Case::io),
                                                         BackupKitError::Payload>,
                             BackupKitError::IO>);

// Merges the lambdas into one callable, so that overload resolution on the payload's type picks
// the handler. Without the using line, the call operators of separate bases would be ambiguous.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
// Lets Overloaded{...} take its template arguments from the lambdas, whose types cannot be written
// out.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// There is no catch-all handler, so a struct added to Payload stops the build until it has a
// sentence here. std::visit also needs one return type from all handlers, which is why the fixed
// sentences are wrapped in std::string instead of being returned as literals.
std::string describe(const BackupKitError::Payload& payload) {
    using E = BackupKitError;
    using std::to_string;
    return std::visit(
        Overloaded{
            [](const E::KeybagMalformed& p) { return "keybag malformed: " + p.text; },
            [](const E::KeybagIterationCountOutOfRange& p) {
                return "keybag " + p.field + " iteration count " + to_string(p.value) + " is out of range";
            },
            [](const E::WrappedKeyMalformed& p) { return "wrapped key malformed: " + p.text; },
            [](const E::MissingClassKey& p) { return "no key for protection class " + to_string(p.protectionClass); },
            [](const E::KeyUnwrapFailed& p) {
                return "a key for protection class " + to_string(p.protectionClass) + " failed its integrity check";
            },
            [](const E::CryptoFailure& p) {
                return p.operation + " failed with CommonCrypto status " + to_string(p.status);
            },
            [](const E::CiphertextNotBlockAligned& p) {
                return "encrypted file length " + to_string(p.length) + " is not a multiple of 16";
            },
            [](const E::PropertyListMalformed& p) { return "property list malformed: " + p.text; },
            [](const E::FileRecordMalformed& p) { return "file record malformed: " + p.text; },
            [](const E::BackupFileMissing& p) { return "the backup has no " + p.name; },
            [](const E::BackupPlistInvalid& p) { return p.file + " is not valid: " + p.reason; },
            [](const E::ManifestFormatUnsupported& p) { return "unsupported backup format: " + p.text; },
            [](const E::BackupInProgress& p) {
                return "the backup is still being written (SnapshotState " + p.snapshotState + ")";
            },
            [](const E::ManifestDatabase& p) { return "Manifest.db: " + p.text; },
            [](const E::FileIDMismatch& p) {
                return "manifest fileID " + p.found + " does not match its domain and path (expected " + p.expected + ")";
            },
            [](const E::FileNotInManifest& p) { return "no manifest entry for the requested path in " + p.domain; },
            [](const E::NotARegularFile& p) {
                return "manifest entry is not a regular file (flags " + to_string(p.flags) + ")";
            },
            [](const E::ContentFileMissing& p) { return "content file " + p.fileID + " is missing from the backup"; },
            [](const E::FileNotIntact& p) {
                // Tests whether a size was declared, not its value: a declared 0 prints "manifest
                // says 0", an absent one "manifest says nothing".
                return p.reason + ": read " + to_string(p.plaintextLength) + " bytes, manifest says " +
                       (p.declaredSize ? to_string(*p.declaredSize) : std::string("nothing"));
            },
            [](const E::IO& p) { return "I/O error: " + p.text; },
            [](const E::WrongPassword&) { return std::string("the backup password is not correct"); },
            [](const E::ManifestPaddingInvalid&) {
                return std::string("manifest_padding_invalid: Manifest.db did not decrypt cleanly");
            },
            [](const E::BackupLocked&) { return std::string("the backup is encrypted and has not been unlocked"); },
        },
        payload);
}

}  // namespace

// payload_ must be declared before description_ in the class, because members are initialised in
// declaration order whatever this list says. describe reads the member, since the parameter has
// already been moved from.
BackupKitError::BackupKitError(Payload payload) : payload_(std::move(payload)), description_(describe(payload_)) {}

BackupKitError BackupKitError::keybagMalformed(std::string text) { return BackupKitError(KeybagMalformed{std::move(text)}); }
BackupKitError BackupKitError::keybagIterationCountOutOfRange(std::string field, std::uint32_t value) {
    return BackupKitError(KeybagIterationCountOutOfRange{std::move(field), value});
}
BackupKitError BackupKitError::wrappedKeyMalformed(std::string text) {
    return BackupKitError(WrappedKeyMalformed{std::move(text)});
}
BackupKitError BackupKitError::missingClassKey(std::uint32_t protectionClass) {
    return BackupKitError(MissingClassKey{protectionClass});
}
BackupKitError BackupKitError::keyUnwrapFailed(std::uint32_t protectionClass) {
    return BackupKitError(KeyUnwrapFailed{protectionClass});
}
// The operation is the subject of the sentence: "AES key unwrap" with status -1 reads "AES key
// unwrap failed with CommonCrypto status -1".
BackupKitError BackupKitError::cryptoFailure(std::string operation, std::int32_t status) {
    return BackupKitError(CryptoFailure{std::move(operation), status});
}
// Takes the whole length, not the remainder: 100 reads "encrypted file length 100 is not a
// multiple of 16".
BackupKitError BackupKitError::ciphertextNotBlockAligned(std::uint64_t length) {
    return BackupKitError(CiphertextNotBlockAligned{length});
}
BackupKitError BackupKitError::propertyListMalformed(std::string text) {
    return BackupKitError(PropertyListMalformed{std::move(text)});
}
BackupKitError BackupKitError::fileRecordMalformed(std::string text) {
    return BackupKitError(FileRecordMalformed{std::move(text)});
}
BackupKitError BackupKitError::backupFileMissing(std::string name) { return BackupKitError(BackupFileMissing{std::move(name)}); }
// The reason may carry another error's description: BackupDescriptor::read does this for a bad
// ManifestKey, giving "Manifest.plist is not valid: ManifestKey: " and then the inner text.
BackupKitError BackupKitError::backupPlistInvalid(std::string file, std::string reason) {
    return BackupKitError(BackupPlistInvalid{std::move(file), std::move(reason)});
}
BackupKitError BackupKitError::manifestFormatUnsupported(std::string text) {
    return BackupKitError(ManifestFormatUnsupported{std::move(text)});
}
BackupKitError BackupKitError::backupInProgress(std::string snapshotState) {
    return BackupKitError(BackupInProgress{std::move(snapshotState)});
}
BackupKitError BackupKitError::manifestDatabase(std::string text) { return BackupKitError(ManifestDatabase{std::move(text)}); }
// Both arguments are strings, so swapping them would still compile. The expected identifier comes
// first here, although the sentence names the found one first.
BackupKitError BackupKitError::fileIDMismatch(std::string expected, std::string found) {
    return BackupKitError(FileIDMismatch{std::move(expected), std::move(found)});
}
// Carries the domain but not the path, so a caller that needs the path must keep it.
BackupKitError BackupKitError::fileNotInManifest(std::string domain) {
    return BackupKitError(FileNotInManifest{std::move(domain)});
}
BackupKitError BackupKitError::notARegularFile(std::int64_t flags) { return BackupKitError(NotARegularFile{flags}); }
BackupKitError BackupKitError::contentFileMissing(std::string fileID) {
    return BackupKitError(ContentFileMissing{std::move(fileID)});
}
// Pass an empty declaredSize when the manifest gives no size; 0 would be reported as a real
// declared size.
BackupKitError BackupKitError::fileNotIntact(std::string reason, std::uint64_t plaintextLength,
                                             std::optional<std::uint64_t> declaredSize) {
    return BackupKitError(FileNotIntact{std::move(reason), plaintextLength, declaredSize});
}
// The payload has no field for an errno, so the number has to be part of the text, as in "cannot
// read Info.plist (13)".
BackupKitError BackupKitError::io(std::string text) { return BackupKitError(IO{std::move(text)}); }
// This case and the two below carry no data, so their sentences are fixed and the payload's type
// is all that tells them apart.
BackupKitError BackupKitError::wrongPassword() { return BackupKitError(WrongPassword{}); }
BackupKitError BackupKitError::manifestPaddingInvalid() { return BackupKitError(ManifestPaddingInvalid{}); }
BackupKitError BackupKitError::backupLocked() { return BackupKitError(BackupLocked{}); }

}  // namespace cobaltmere::backupkit
