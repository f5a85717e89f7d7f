#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain values with which the archive reader describes one attachment of a message and the
// companion files that travel with it. Self-contained copies: any thread may hold, copy and
// compare them. State, role and kind words are compared as exact, case-sensitive texts.
namespace cobaltmere::archive {

// One companion file of an attachment, above all the motion half of a Live Photo.
struct CompanionInfo {
    // The role word of a Live Photo's motion half.
    static constexpr std::string_view livePhotoMotion = "live_photo_motion";

    // As the importer recorded it; may contain folders.
    std::string name{};
    // "live_photo_motion", "pvt" or "other".
    std::string role{};
    // "verified", "missing", "zero_bytes", "hash_mismatch" or "copy_failed".
    std::string state{};
    // The archived copy's digest and size; the reader gives them only for a verified companion.
    std::optional<std::string> sha256{};
    std::optional<std::int64_t> byteCount{};
    // "image", "video", "audio", "pdf", "contact" or "other".
    std::string kind{};

    // The last "/"-separated component of `name`, trailing separators ignored.
    std::string fileName() const;
    // The state is "verified" and a digest is present.
    bool isVerified() const;
    // Verified, or recorded as empty ("zero_bytes"): nothing more can be archived of it.
    bool isArchived() const;

    friend bool operator==(const CompanionInfo&, const CompanionInfo&) = default;
};

// Hashes all six fields, consistent with equality.
struct CompanionInfoHash {
    std::size_t operator()(const CompanionInfo& companion) const;
};

// One attachment of a message as the archive holds it. Identified by `id`; two records with
// the same id and different contents are different values.
struct AttachmentInfo {
    // What the one initialiser takes; `guid` and `isVerified` may be left out.
    struct Fields {
        std::int64_t id = 0;
        // "att-" and the id when absent.
        std::optional<std::string> guid{};
        std::int64_t messageID = 0;
        std::optional<std::string> transferName{};
        std::optional<std::string> uti{};
        std::optional<std::string> mimeType{};
        std::int64_t totalBytes = 0;
        bool isSticker = false;
        bool isHidden = false;
        bool isOutgoing = false;
        std::optional<std::string> state{};
        std::optional<std::string> sha256{};
        std::optional<std::int64_t> byteCount{};
        std::string kind = "other";
        // True exactly when `state` is "verified" when absent; used unchanged when given.
        std::optional<bool> isVerified{};
    };

    // Never fails and checks nothing; companions and aliases start empty.
    explicit AttachmentInfo(Fields fields);

    std::int64_t id;
    std::string guid{};
    std::int64_t messageID;
    // The file name under which it was sent.
    std::optional<std::string> transferName{};
    std::optional<std::string> uti{};
    std::optional<std::string> mimeType{};
    // The size the source declared.
    std::int64_t totalBytes;
    bool isSticker;
    // The Messages application marks it hidden in its message.
    bool isHidden;
    bool isOutgoing;
    // The current state word: "verified", "missing", "hidden", "zero_bytes", "hash_mismatch",
    // "copy_failed", "archived_not_on_phone" or "not_on_this_mac"; absent when none is held.
    std::optional<std::string> state{};
    // The archived copy's digest (64 lower-case hex digits) and stored size.
    std::optional<std::string> sha256{};
    std::optional<std::int64_t> byteCount{};
    // "image", "video", "audio", "pdf", "contact" or "other".
    std::string kind{};
    // The store holds a verified copy; in records the reader builds, sha256 and byteCount are
    // then present and describe it.
    bool isVerified;
    std::vector<CompanionInfo> companions{};
    // Other attachment guids under which the same attachment was seen, in the archive's order.
    std::vector<std::string> aliases{};

    bool isMissing() const;
    bool isArchivedNotOnPhone() const;
    bool isNotOnThisMac() const;
    // Some companion has the motion role, whatever its state.
    bool isLivePhoto() const;
    // The first motion companion that is verified with a digest: the one that can be played.
    std::optional<CompanionInfo> livePhotoMotion() const;
    // Verified, and every companion archived.
    bool isFullyArchived() const;
    // `guid` equals the attachment's guid or one of its aliases (exact text).
    bool isNamed(std::string_view guid) const;
    // The transfer name when present (even when empty), else the guid.
    const std::string& displayName() const;

    friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const CompanionInfo& companion);
std::ostream& operator<<(std::ostream& out, const AttachmentInfo& attachment);

}  // namespace cobaltmere::archive
