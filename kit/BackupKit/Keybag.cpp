/*
 * Turns the raw bytes of a keybag into a validated Keybag in two passes. The loop walks the
 * tag-length-value records once, collecting header tags in a map and class records in a list, with
 * `open` holding the class record still being filled. The checks after the loop then cover what no
 * single record can show: required tags, ranges, tags that belong together and repeated classes.
 * The first defect throws out of the constructor, so no half-filled Keybag ever reaches a caller.
 */
#include "BackupKit/Keybag.h"

#include "BackupKit/BackupKitError.h"

#include <map>
#include <set>
#include <string>

namespace cobaltmere::backupkit {

namespace {

constexpr std::size_t kHeadLength = 8;

using Bytes = std::vector<std::uint8_t>;

// Each byte is widened before its shift, because a plain uint8_t promotes to signed int and a top
// byte of 0x80 or more would reach the sign bit. The bytes 00 00 27 10 give 10000. The caller must
// guarantee four readable bytes.
std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

BackupKitError badKeybag(std::string text) { return BackupKitError::keybagMalformed(std::move(text)); }

// Reads a value that must be exactly four bytes; the tag serves only to name the culprit in the
// error.
std::uint32_t number(const std::string& tag, std::span<const std::uint8_t> value) {
    if (value.size() != 4) throw badKeybag(tag + " is " + std::to_string(value.size()) + " bytes, expected 4");
    return bigEndian32(value.data());
}

// Absence is fine and gives nothing, but a tag that is present with the wrong length still throws.
std::optional<std::uint32_t> optionalNumber(const std::map<std::string, Bytes>& header, const std::string& tag) {
    auto found = header.find(tag);
    if (found == header.end()) return std::nullopt;
    return number(tag, found->second);
}

std::optional<Bytes> optionalBytes(const std::map<std::string, Bytes>& header, const std::string& tag) {
    auto found = header.find(tag);
    if (found == header.end()) return std::nullopt;
    return found->second;
}

}  // namespace

Keybag::Keybag(std::span<const std::uint8_t> parsing) {
    const std::span<const std::uint8_t> data = parsing;
    std::map<std::string, Bytes> header;
    std::optional<ClassKeyRecord> open;
    std::vector<ClassKeyRecord> records;

    std::size_t position = 0;
    while (position < data.size()) {
        const std::size_t remaining = data.size() - position;
        // This check also keeps the subtraction of kHeadLength below from wrapping around.
        if (remaining < kHeadLength) throw badKeybag(std::to_string(remaining) + " stray bytes after the last record");
        const std::uint8_t* head = data.data() + position;
        for (std::size_t i = 0; i < 4; ++i) {
            if (head[i] < 0x20 || head[i] > 0x7E) {
                throw badKeybag("record at offset " + std::to_string(position) + " has a non-ASCII tag");
            }
        }
        const std::string tag(reinterpret_cast<const char*>(head), 4);
        const std::uint32_t length = bigEndian32(head + 4);
        // The length is compared with what is left rather than added to the position, so a huge
        // value cannot overflow. With 20 bytes remaining, a length of 12 fits exactly and 13
        // throws.
        if (length > remaining - kHeadLength) {
            throw badKeybag(tag + " at offset " + std::to_string(position) + " runs past the end");
        }
        const std::span<const std::uint8_t> value = data.subspan(position + kHeadLength, length);
        position += kHeadLength + length;

        // The order of these branches carries the meaning: the first UUID is taken here, so the
        // later UUID branch sees only those that start a class record.
        if (tag == "UUID" && !uuid_) {
            uuid_ = Bytes(value.begin(), value.end());
        } else if (tag == "WRAP" && !wrap_ && !open) {
            wrap_ = number(tag, value);
        } else if (tag == "UUID") {
            // A new UUID is what closes the previous class record, as the format has no end
            // marker.
            if (open) records.push_back(std::move(*open));
            open = ClassKeyRecord{Bytes(value.begin(), value.end()), 0, 0, std::nullopt, std::nullopt, std::nullopt};
        } else if (tag == "CLAS" || tag == "WRAP" || tag == "KTYP" || tag == "WPKY" || tag == "PBKY") {
            if (!open) throw badKeybag(tag + " appears before any class record");
            if (tag == "CLAS") {
                open->protectionClass = number(tag, value);
            } else if (tag == "WRAP") {
                open->wrap = number(tag, value);
            } else if (tag == "KTYP") {
                open->keyType = number(tag, value);
            } else if (tag == "WPKY") {
                open->wrappedKey = Bytes(value.begin(), value.end());
            } else {
                open->publicKey = Bytes(value.begin(), value.end());
            }
        } else {
            // emplace leaves an existing entry alone and reports false, which is how a repeated
            // header tag is caught, unknown tags included.
            if (!header.emplace(tag, Bytes(value.begin(), value.end())).second) throw badKeybag(tag + " appears twice");
        }
    }
    // No further UUID follows the last class record, so it is stored here.
    if (open) records.push_back(std::move(*open));

    auto salt = header.find("SALT");
    if (salt == header.end() || salt->second.empty()) throw badKeybag("no SALT");
    auto iterations = header.find("ITER");
    if (iterations == header.end()) throw badKeybag("no ITER");
    const std::uint32_t iterationCount = number("ITER", iterations->second);
    if (iterationCount < 1 || iterationCount > maximumIterations) {
        throw BackupKitError::keybagIterationCountOutOfRange("ITER", iterationCount);
    }

    const std::optional<std::uint32_t> dataProtectionIterations = optionalNumber(header, "DPIC");
    const std::optional<Bytes> dataProtectionSalt = optionalBytes(header, "DPSL");
    // usesTwoStageDerivation looks at the iteration count alone, so a count without its salt must
    // not get through.
    if (dataProtectionIterations.has_value() != dataProtectionSalt.has_value()) {
        throw badKeybag("DPIC and DPSL must appear together");
    }
    if (dataProtectionIterations) {
        if (*dataProtectionIterations < 1 || *dataProtectionIterations > maximumDataProtectionIterations) {
            throw BackupKitError::keybagIterationCountOutOfRange("DPIC", *dataProtectionIterations);
        }
        if (dataProtectionSalt->empty()) throw badKeybag("empty DPSL");
    }

    std::set<std::uint32_t> classesSeen;
    for (const ClassKeyRecord& record : records) {
        // Zero is the value a record starts with, so it stands for a missing CLAS; an explicit
        // CLAS of 0 is refused as well.
        if (record.protectionClass == 0) throw badKeybag("a class record has no CLAS");
        if (!classesSeen.insert(record.protectionClass).second) {
            throw badKeybag("protection class " + std::to_string(record.protectionClass) + " appears twice");
        }
    }

    version_ = optionalNumber(header, "VERS");
    type_ = optionalNumber(header, "TYPE");
    dataProtectionWrapType_ = optionalNumber(header, "DPWT");
    hmck_ = optionalBytes(header, "HMCK");
    salt_ = salt->second;
    iterations_ = iterationCount;
    dataProtectionIterations_ = dataProtectionIterations;
    dataProtectionSalt_ = dataProtectionSalt;
    classKeys_ = std::move(records);
}

}  // namespace cobaltmere::backupkit
