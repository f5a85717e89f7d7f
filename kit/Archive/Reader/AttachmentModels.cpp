/*
 * Answers questions about an attachment and its companion files from the state words and digests
 * they carry, without touching the disk or the archive. The attachment's answers build on those of
 * its companions: whether it is fully archived or has a playable motion half depends on what each
 * companion says of itself. Hashing and printing serve containers and test messages.
 */
#include "Archive/Reader/AttachmentModels.h"

#include <algorithm>
#include <functional>
#include <ostream>

namespace cobaltmere::archive {

namespace {

constexpr std::string_view kVerified = "verified";

// The result depends on the order of the calls, so the same text in name and in role leads to
// different mixing steps.
void combineHash(std::size_t& hash, std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); }

// An absent value prints as "none", while a present but empty text prints as nothing, which keeps
// the two apart.
template <typename T>
void printOrNone(std::ostream& out, const std::optional<T>& value) {
    if (value) {
        out << *value;
    } else {
        out << "none";
    }
}

}  // namespace

// For "a/b.mov/" the trailing slash goes first, then all up to the last remaining slash, leaving
// "b.mov". A name made only of slashes gives an empty text.
std::string CompanionInfo::fileName() const {
    std::string_view path = name;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool CompanionInfo::isVerified() const { return state == kVerified && sha256.has_value(); }

bool CompanionInfo::isArchived() const { return isVerified() || state == "zero_bytes"; }

// Equality compares every field, so only compared fields may be mixed in here; otherwise equal
// companions could get different hashes.
std::size_t CompanionInfoHash::operator()(const CompanionInfo& companion) const {
    std::size_t hash = std::hash<std::string>{}(companion.name);
    combineHash(hash, std::hash<std::string>{}(companion.role));
    combineHash(hash, std::hash<std::string>{}(companion.state));
    combineHash(hash, companion.sha256 ? 1 : 0);
    if (companion.sha256) combineHash(hash, std::hash<std::string>{}(*companion.sha256));
    // The presence flag goes in ahead of the value, so an absent size and a size of 0 are mixed
    // differently.
    combineHash(hash, companion.byteCount ? 1 : 0);
    if (companion.byteCount) combineHash(hash, std::hash<std::int64_t>{}(*companion.byteCount));
    combineHash(hash, std::hash<std::string>{}(companion.kind));
    return hash;
}

// Without a guid, id 42 becomes "att-42"; a guid that is given is kept even when empty. The
// default for isVerified reads the member state, because fields.state has been moved from by then.
// This works only while state is declared before isVerified in the class.
AttachmentInfo::AttachmentInfo(Fields fields)
    : id(fields.id),
      guid(fields.guid ? std::move(*fields.guid) : "att-" + std::to_string(fields.id)),
      messageID(fields.messageID),
      transferName(std::move(fields.transferName)),
      uti(std::move(fields.uti)),
      mimeType(std::move(fields.mimeType)),
      totalBytes(fields.totalBytes),
      isSticker(fields.isSticker),
      isHidden(fields.isHidden),
      isOutgoing(fields.isOutgoing),
      state(std::move(fields.state)),
      sha256(std::move(fields.sha256)),
      byteCount(fields.byteCount),
      kind(std::move(fields.kind)),
      isVerified(fields.isVerified.value_or(state && *state == kVerified)) {}

// With no state held, this and the next two questions all answer false.
bool AttachmentInfo::isMissing() const { return state && *state == "missing"; }

bool AttachmentInfo::isArchivedNotOnPhone() const { return state && *state == "archived_not_on_phone"; }

bool AttachmentInfo::isNotOnThisMac() const { return state && *state == "not_on_this_mac"; }

bool AttachmentInfo::isLivePhoto() const {
    return std::any_of(companions.begin(), companions.end(),
                       [](const CompanionInfo& companion) { return companion.role == CompanionInfo::livePhotoMotion; });
}

// Passes over motion companions that are not verified and goes on looking. An attachment can
// therefore be a Live Photo by isLivePhoto and still give nothing here.
std::optional<CompanionInfo> AttachmentInfo::livePhotoMotion() const {
    for (const CompanionInfo& companion : companions) {
        if (companion.role == CompanionInfo::livePhotoMotion && companion.isVerified()) return companion;
    }
    return std::nullopt;
}

// Without companions the attachment's own flag decides alone. The "zero_bytes" state satisfies a
// companion but not the attachment itself.
bool AttachmentInfo::isFullyArchived() const {
    return isVerified && std::all_of(companions.begin(), companions.end(),
                                     [](const CompanionInfo& companion) { return companion.isArchived(); });
}

bool AttachmentInfo::isNamed(std::string_view other) const {
    return guid == other || std::find(aliases.begin(), aliases.end(), other) != aliases.end();
}

// The reference points into this object and must not outlive it.
const std::string& AttachmentInfo::displayName() const { return transferName ? *transferName : guid; }

std::ostream& operator<<(std::ostream& out, const CompanionInfo& companion) {
    out << "CompanionInfo{" << companion.name << ", " << companion.role << ", " << companion.state << ", sha ";
    printOrNone(out, companion.sha256);
    out << ", bytes ";
    printOrNone(out, companion.byteCount);
    return out << ", " << companion.kind << "}";
}

// Companions appear only as a count, and fields such as uti and totalBytes are left out, so two
// unequal attachments can print the same text.
std::ostream& operator<<(std::ostream& out, const AttachmentInfo& attachment) {
    out << "AttachmentInfo{id " << attachment.id << ", " << attachment.guid << ", message " << attachment.messageID
        << ", state ";
    printOrNone(out, attachment.state);
    out << ", sha ";
    printOrNone(out, attachment.sha256);
    out << ", bytes ";
    printOrNone(out, attachment.byteCount);
    out << ", " << attachment.kind << (attachment.isVerified ? ", verified" : "") << (attachment.isHidden ? ", hidden" : "")
        << ", " << attachment.companions.size() << " companions, aliases [";
    for (std::size_t i = 0; i < attachment.aliases.size(); ++i) out << (i ? ", " : "") << attachment.aliases[i];
    return out << "]}";
}

}  // namespace cobaltmere::archive
