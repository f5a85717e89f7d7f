/*
 * Reads one file's metadata from a keyed property-list archive and fetches the file's key through
 * the unlocked class keys. The parsing constructor opens the archive, takes its root dictionary
 * and draws the fields through helpers that resolve each value before checking its type and range.
 * Size is the one required field; other fields may be absent, but one of the wrong type fails the
 * whole record. fileKey() works later from the parsed encryptionKey and protectionClass, without
 * the archive.
 */
#include "BackupKit/FileRecord.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/ClassKeys.h"
#include "MessageSource/PropertyList/KeyedArchive.h"
#include "MessageSource/PropertyList/PropertyListError.h"

#include <limits>

namespace cobaltmere::backupkit {

namespace {

using messagesource::KeyedArchive;
using messagesource::PropertyListError;
using messagesource::PropertyListValue;
using Dictionary = PropertyListValue::Dictionary;

BackupKitError malformed(std::string text) { return BackupKitError::fileRecordMalformed(std::move(text)); }

// Errors of the keyed-archive reader met after the archive opened are the reader's own.
PropertyListValue resolved(const KeyedArchive& archive, const PropertyListValue& value) {
    // Turns the reader's exception into a BackupKitError and keeps its reason, so callers of the
    // record handle one error type.
    try {
        return archive.resolve(value);
    } catch (const PropertyListError& error) {
        throw BackupKitError::propertyListMalformed(error.reason());
    }
}

// Absent and wrong are kept apart: a missing key gives nothing, while a value that is not an
// integer throws with the key's name.
std::optional<std::int64_t> integer(const KeyedArchive& archive, const Dictionary& root, const std::string& key) {
    const auto found = root.find(key);
    if (found == root.end()) return std::nullopt;
    const std::optional<std::int64_t> value = resolved(archive, found->second).intValue();
    if (!value) throw malformed(key + " is not an integer");
    return value;
}

std::optional<std::uint32_t> unsigned32(const KeyedArchive& archive, const Dictionary& root, const std::string& key) {
    const std::optional<std::int64_t> value = integer(archive, root, key);
    if (!value) return std::nullopt;
    // Checked while still 64 bits wide, because the cast would turn 4294967296 into 0 and -1 into
    // 4294967295.
    if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
        throw malformed(key + " " + std::to_string(*value) + " is out of range");
    }
    return static_cast<std::uint32_t>(*value);
}

std::optional<messagesource::Date> secondsSince1970(std::optional<std::int64_t> seconds) {
    if (!seconds) return std::nullopt;
    // Keeps the seconds times one million within 64 bits, which allows about 9.2 trillion seconds
    // either way. A time beyond that is dropped, not treated as an error, so the rest of the
    // record stays usable.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (*seconds > limit || *seconds < -limit) return std::nullopt;
    return messagesource::Date(std::chrono::seconds(*seconds));
}

}  // namespace

// Takes the values as given, without the checks the parsing constructor makes.
MBFileRecord::MBFileRecord(std::uint64_t size, std::optional<std::uint32_t> protectionClass,
                           std::optional<std::uint32_t> mode, std::optional<messagesource::Date> lastModified,
                           std::optional<messagesource::Date> birth, std::optional<std::int64_t> flags,
                           std::optional<std::string> relativePath, std::optional<WrappedKey> encryptionKey)
    : size(size),
      protectionClass(protectionClass),
      mode(mode),
      lastModified(lastModified),
      birth(birth),
      flags(flags),
      relativePath(std::move(relativePath)),
      encryptionKey(std::move(encryptionKey)) {}

MBFileRecord::MBFileRecord(std::span<const std::uint8_t> archiveBytes) {
    // The optional lets the archive be built inside the try block and still be used after it.
    std::optional<KeyedArchive> archive;
    try {
        archive.emplace(archiveBytes);
    } catch (const PropertyListError& error) {
        // Failing to open the archive means the record itself is malformed, so the reader's reason
        // goes into that error's text; later reader errors are thrown as propertyListMalformed.
        throw malformed(BackupKitError::propertyListMalformed(error.reason()).description());
    }
    PropertyListValue rootObject;
    try {
        rootObject = archive->rootObject();
    } catch (const PropertyListError& error) {
        throw BackupKitError::propertyListMalformed(error.reason());
    }
    // Points into rootObject, which therefore has to stay alive and unchanged while the fields are
    // read.
    const Dictionary* root = rootObject.dictionaryValue();
    if (!root) throw malformed("root is not a dictionary");

    const std::optional<std::int64_t> storedSize = integer(*archive, *root, "Size");
    if (!storedSize) throw malformed("no Size");
    // Tested before the cast, which would turn -1 into the largest 64-bit size.
    if (*storedSize < 0) throw malformed("negative Size");
    size = static_cast<std::uint64_t>(*storedSize);
    protectionClass = unsigned32(*archive, *root, "ProtectionClass");
    mode = unsigned32(*archive, *root, "Mode");
    lastModified = secondsSince1970(integer(*archive, *root, "LastModified"));
    birth = secondsSince1970(integer(*archive, *root, "Birth"));
    flags = integer(*archive, *root, "Flags");

    if (const auto found = root->find("RelativePath"); found != root->end()) {
        const PropertyListValue value = resolved(*archive, found->second);
        // The pointer refers to `value`, so the text is copied out before that local goes.
        const std::string* text = value.stringValue();
        if (!text) throw malformed("RelativePath is not a string");
        relativePath = *text;
    }

    if (const auto found = root->find("EncryptionKey"); found != root->end()) {
        const PropertyListValue value = resolved(*archive, found->second);
        // The key may be stored as data directly or as a dictionary holding data under NS.data.
        // Both forms end up here; a dictionary without NS.data, or with something else under it,
        // leaves this empty and meets the same error as any other type.
        std::optional<PropertyListValue> keyData;
        if (value.dataValue()) {
            keyData = value;
        } else if (const Dictionary* wrapper = value.dictionaryValue()) {
            if (const auto inner = wrapper->find("NS.data"); inner != wrapper->end()) {
                PropertyListValue innerValue = resolved(*archive, inner->second);
                if (innerValue.dataValue()) keyData = std::move(innerValue);
            }
        }
        if (!keyData) throw malformed("EncryptionKey is neither data nor NS.data");
        try {
            encryptionKey = WrappedKey(std::span<const std::uint8_t>(*keyData->dataValue()));
        } catch (const BackupKitError& error) {
            // Names the field in front of the parser's message, so the error tells which part of
            // the record was bad.
            throw malformed("EncryptionKey: " + error.description());
        }
    }
}

std::shared_ptr<SecureBytes> MBFileRecord::fileKey(const ClassKeys& classKeys) const {
    // Null says the record has no key. FileCipher::aes256CBC() refuses null, so the caller has to
    // tell this case apart.
    if (!encryptionKey) return nullptr;
    try {
        return classKeys.unwrap(*encryptionKey);
    } catch (const BackupKitError& error) {
        const bool classKeyFailed = error.errorCase() == BackupKitError::Case::missingClassKey ||
                                    error.errorCase() == BackupKitError::Case::keyUnwrapFailed;
        // A second try makes sense only when the record names another class. If the key says 3 and
        // the record says 4, class 3 is tried first and then 4; with 3 in both, the retry would
        // fail the same way. Other errors, such as a wrong wrapped length, do not depend on the
        // class and pass on unchanged.
        if (!classKeyFailed || !protectionClass || *protectionClass == encryptionKey->protectionClass) throw;
    }
    // Some records store the class in the record apart from the key; the record's word counts
    // then, once.
    return classKeys.unwrap(WrappedKey(*protectionClass, encryptionKey->wrapped));
}

}  // namespace cobaltmere::backupkit
