#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace cobaltmere::backupkit {

// The one error type of the backup reader. Every refusal of a backup folder, every malformed
// keybag, property list, manifest or file record, every failed key or cipher operation, every
// missing or unreadable file and the password and lock failures are values of it.
//
// what() is a lower-case phrase without a final full stop that names the thing and the reason;
// it never holds a secret. Two errors are equal when their case and every payload field are
// equal. Callers that need a particular case test errorCase() or compare with a made value:
//     catch (const BackupKitError& error) { if (error == BackupKitError::wrongPassword()) ... }
class BackupKitError : public std::exception {
public:
    // The cases, in their fixed order.
    enum class Case : std::uint8_t {
        keybagMalformed,
        keybagIterationCountOutOfRange,
        wrappedKeyMalformed,
        missingClassKey,
        keyUnwrapFailed,
        cryptoFailure,
        ciphertextNotBlockAligned,
        propertyListMalformed,
        fileRecordMalformed,
        backupFileMissing,
        backupPlistInvalid,
        manifestFormatUnsupported,
        backupInProgress,
        manifestDatabase,
        fileIDMismatch,
        fileNotInManifest,
        notARegularFile,
        contentFileMissing,
        fileNotIntact,
        io,
        wrongPassword,
        manifestPaddingInvalid,
        backupLocked,
    };

    // Payloads, one per case, in the same order.
    struct KeybagMalformed { std::string text; bool operator==(const KeybagMalformed&) const = default; };
    struct KeybagIterationCountOutOfRange {
        std::string field;
        std::uint32_t value;
        bool operator==(const KeybagIterationCountOutOfRange&) const = default;
    };
    struct WrappedKeyMalformed { std::string text; bool operator==(const WrappedKeyMalformed&) const = default; };
    struct MissingClassKey { std::uint32_t protectionClass; bool operator==(const MissingClassKey&) const = default; };
    struct KeyUnwrapFailed { std::uint32_t protectionClass; bool operator==(const KeyUnwrapFailed&) const = default; };
    // status is one of the CryptoStatus codes (CryptoStatus.h).
    struct CryptoFailure {
        std::string operation;
        std::int32_t status;
        bool operator==(const CryptoFailure&) const = default;
    };
    struct CiphertextNotBlockAligned { std::uint64_t length; bool operator==(const CiphertextNotBlockAligned&) const = default; };
    struct PropertyListMalformed { std::string text; bool operator==(const PropertyListMalformed&) const = default; };
    struct FileRecordMalformed { std::string text; bool operator==(const FileRecordMalformed&) const = default; };
    struct BackupFileMissing { std::string name; bool operator==(const BackupFileMissing&) const = default; };
    struct BackupPlistInvalid {
        std::string file;
        std::string reason;
        bool operator==(const BackupPlistInvalid&) const = default;
    };
    struct ManifestFormatUnsupported { std::string text; bool operator==(const ManifestFormatUnsupported&) const = default; };
    struct BackupInProgress { std::string snapshotState; bool operator==(const BackupInProgress&) const = default; };
    struct ManifestDatabase { std::string text; bool operator==(const ManifestDatabase&) const = default; };
    struct FileIDMismatch {
        std::string expected;
        std::string found;
        bool operator==(const FileIDMismatch&) const = default;
    };
    struct FileNotInManifest { std::string domain; bool operator==(const FileNotInManifest&) const = default; };
    struct NotARegularFile { std::int64_t flags; bool operator==(const NotARegularFile&) const = default; };
    struct ContentFileMissing { std::string fileID; bool operator==(const ContentFileMissing&) const = default; };
    struct FileNotIntact {
        std::string reason;
        std::uint64_t plaintextLength;
        std::optional<std::uint64_t> declaredSize;
        bool operator==(const FileNotIntact&) const = default;
    };
    struct IO { std::string text; bool operator==(const IO&) const = default; };
    struct WrongPassword { bool operator==(const WrongPassword&) const = default; };
    struct ManifestPaddingInvalid { bool operator==(const ManifestPaddingInvalid&) const = default; };
    struct BackupLocked { bool operator==(const BackupLocked&) const = default; };

    using Payload = std::variant<KeybagMalformed, KeybagIterationCountOutOfRange, WrappedKeyMalformed, MissingClassKey,
                                 KeyUnwrapFailed, CryptoFailure, CiphertextNotBlockAligned, PropertyListMalformed,
                                 FileRecordMalformed, BackupFileMissing, BackupPlistInvalid, ManifestFormatUnsupported,
                                 BackupInProgress, ManifestDatabase, FileIDMismatch, FileNotInManifest, NotARegularFile,
                                 ContentFileMissing, FileNotIntact, IO, WrongPassword, ManifestPaddingInvalid,
                                 BackupLocked>;

    explicit BackupKitError(Payload payload);

    static BackupKitError keybagMalformed(std::string text);
    static BackupKitError keybagIterationCountOutOfRange(std::string field, std::uint32_t value);
    static BackupKitError wrappedKeyMalformed(std::string text);
    static BackupKitError missingClassKey(std::uint32_t protectionClass);
    static BackupKitError keyUnwrapFailed(std::uint32_t protectionClass);
    static BackupKitError cryptoFailure(std::string operation, std::int32_t status);
    static BackupKitError ciphertextNotBlockAligned(std::uint64_t length);
    static BackupKitError propertyListMalformed(std::string text);
    static BackupKitError fileRecordMalformed(std::string text);
    static BackupKitError backupFileMissing(std::string name);
    static BackupKitError backupPlistInvalid(std::string file, std::string reason);
    static BackupKitError manifestFormatUnsupported(std::string text);
    static BackupKitError backupInProgress(std::string snapshotState);
    static BackupKitError manifestDatabase(std::string text);
    static BackupKitError fileIDMismatch(std::string expected, std::string found);
    static BackupKitError fileNotInManifest(std::string domain);
    static BackupKitError notARegularFile(std::int64_t flags);
    static BackupKitError contentFileMissing(std::string fileID);
    static BackupKitError fileNotIntact(std::string reason, std::uint64_t plaintextLength,
                                        std::optional<std::uint64_t> declaredSize);
    static BackupKitError io(std::string text);
    static BackupKitError wrongPassword();
    static BackupKitError manifestPaddingInvalid();
    static BackupKitError backupLocked();

    Case errorCase() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    // The payload of the given case, or null when the error is of another case.
    template <class P>
    const P* payloadIf() const { return std::get_if<P>(&payload_); }

    // The lower-case phrase that names the thing and the reason.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const BackupKitError& left, const BackupKitError& right) {
        return left.payload_ == right.payload_;
    }

private:
    Payload payload_;
    std::string description_;
};

}  // namespace cobaltmere::backupkit
