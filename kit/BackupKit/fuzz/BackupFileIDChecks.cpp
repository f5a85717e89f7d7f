// File IDs come from the manifest database's rows and name content files inside the backup
// folder. Any text must be accepted exactly when it is 40 hexadecimal digits, an accepted ID
// must survive its own text, and no location built from an ID may leave the backup folder: it
// is always a two-character folder and the forty-character name inside it.
//
// Input: the text tried as an ID; split at its first NUL, also a domain and a relative path.
#include "BackupKit/BackupFileID.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace cobaltmere::backupkit;

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "broken promise: %s\n", why.c_str());
    std::abort();
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void checkIdentifier(const BackupFileID& id) {
    const std::string& hex = id.hex();
    if (hex.size() != 40) fail("hex of " + std::to_string(hex.size()) + " characters");
    for (char c : hex) {
        if (!isLowerHex(c)) fail("hex holds a character that is no lowercase hexadecimal digit");
    }
    if (id.description() != hex) fail("description differs from hex");
    const auto again = BackupFileID::fromHex(hex);
    if (!again || !(*again == id) || std::hash<BackupFileID>{}(*again) != std::hash<BackupFileID>{}(id)) {
        fail("hex does not give the same ID back: " + hex);
    }

    const std::filesystem::path location = id.relativeLocation();
    if (location.is_absolute() || location.has_root_name() || location.has_root_directory()) fail("absolute location");
    if (location.string() != hex.substr(0, 2) + "/" + hex) fail("location shape: " + location.string());
    std::size_t components = 0;
    for (const auto& component : location) {
        if (component == "." || component == ".." || component.empty()) fail("location component " + component.string());
        ++components;
    }
    if (components != 2) fail("location of " + std::to_string(components) + " components");
    const std::filesystem::path folder = "/backups/00008101-FUZZ";
    const std::filesystem::path content = (folder / location).lexically_normal();
    if (content.parent_path().parent_path() != folder) fail("content file outside the backup folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bool wellFormed = text.size() == 40;
    std::string lowered;
    for (char c : text) {
        const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
        if (!isLowerHex(lower)) wellFormed = false;
        lowered.push_back(lower);
    }
    const std::optional<BackupFileID> parsed = BackupFileID::fromHex(text);
    if (parsed.has_value() != wellFormed) fail(wellFormed ? "refused a valid ID" : "accepted an invalid ID");
    if (parsed) {
        if (parsed->hex() != lowered) fail("accepted ID is not the lower-cased text");
        checkIdentifier(*parsed);
    }

    const std::size_t split = text.find('\0');
    const std::string_view domain = text.substr(0, split);
    const std::string_view relativePath = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    const BackupFileID computed(domain, relativePath);
    checkIdentifier(computed);
    if (!(BackupFileID(domain, relativePath) == computed)) fail("the same domain and path hash differently");
    return 0;
}
