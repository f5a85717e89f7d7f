#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// The values of the archive-wide listings: every attachment with the message that carries it
// (the gallery), and every web link with its message. Plain values sharing nothing: any thread
// may hold, copy and compare them; equal exactly when every field is equal.
namespace cobaltmere::archive {

// The orders of the gallery. The words are also the sort argument of the assistant's
// attachment listing, so they never change.
enum class GallerySort { newest, oldest, largest, name };

// "newest", "oldest", "largest", "name".
std::string_view toText(GallerySort sort);
// The sort whose word is exactly `word` (case matters); absent for any other text.
std::optional<GallerySort> gallerySortFromText(std::string_view word);
// In declaration order.
inline constexpr std::array<GallerySort, 4> allGallerySorts = {GallerySort::newest, GallerySort::oldest,
                                                               GallerySort::largest, GallerySort::name};

// One attachment of the gallery with the message that carries it. Identified by the
// attachment's id.
struct GalleryItem {
    AttachmentInfo attachment;
    // The carrying message's chat; absent when it has none or the message is not in the archive.
    std::optional<std::int64_t> chatID{};
    // When the message was sent; 1970-01-01 when the archive holds no date for it.
    ArchiveDate date{};
    // Absent when the owner sent it or the sender is unknown.
    std::optional<Participant> sender{};
    bool isFromMe = false;

    std::int64_t id() const { return attachment.id; }

    friend bool operator==(const GalleryItem&, const GalleryItem&) = default;
};

// One web link of a message's latest version, with that message.
struct LinkItem {
    // The version's row id, "-", and the link's ordinal in it ("57-0"); a newer version of the
    // message gives its links new ids.
    std::string id{};
    std::string url{};
    std::optional<std::string> host{};
    std::int64_t messageID = 0;
    std::optional<std::int64_t> chatID{};
    ArchiveDate date{};
    std::optional<Participant> sender{};
    bool isFromMe = false;

    friend bool operator==(const LinkItem&, const LinkItem&) = default;
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, GallerySort sort);
std::ostream& operator<<(std::ostream& out, const GalleryItem& item);
std::ostream& operator<<(std::ostream& out, const LinkItem& item);

}  // namespace cobaltmere::archive
