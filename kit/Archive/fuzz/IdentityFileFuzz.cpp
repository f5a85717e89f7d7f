// Any text found in ARCHIVE_INFO.json either decodes or fails with the decoding error; an
// identity that decodes writes a text that decodes to the same identity.
#include "Archive/ArchiveInfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace cobaltmere::archive;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::optional<ArchiveInfo> decoded(std::string_view text) {
    try {
        return ArchiveInfo::decodeJSON(text);
    } catch (const ArchiveInfoDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<ArchiveInfo> info = decoded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info) return 0;
    // The file keeps whole seconds, so the first write may drop a fraction; after that the
    // text is fixed.
    const std::string written = info->encodeJSON();
    const std::optional<ArchiveInfo> again = decoded(written);
    if (!again) fail("a written identity does not read back", written);
    if (again->archiveID != info->archiveID || again->formatVersion != info->formatVersion ||
        again->appVersion != info->appVersion) {
        fail("an identity changed on its round trip", written);
    }
    if (again->encodeJSON() != written) fail("an identity's text changed on its second round trip", written);
    return 0;
}
