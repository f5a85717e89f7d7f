// A folder of backups holds whatever names and files were copied into it. Scanning it must
// describe or list as unreadable each visible subfolder that looks like a backup, exactly once,
// under its own name and inside the folder, in the documented order, and throw nothing for
// folders it can list.
//
// Input: up to six entries separated by "\n@@\n"; each is one byte of flags, the entry's name up
// to the first "\n", then the bytes of its Info.plist. Flags: 1 makes a folder (else a plain
// file), 2 writes Info.plist, 4 writes a small valid Manifest.plist, 8 creates Manifest.db,
// 16 makes the entry a symbolic link to a folder kept outside the scanned one.
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/BackupSources.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

using namespace cobaltmere::backupkit;

namespace {

constexpr std::string_view kSeparator = "\n@@\n";
constexpr std::string_view kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Version</key>"
    "<string>10.0</string><key>IsEncrypted</key><false/></dict></plist>\n";

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "broken promise: %s\n", why.c_str());
    std::abort();
}

const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                                ("scratch-BackupSourcesScan-" + std::to_string(::getpid()));
    return folder;
}

void write(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) fail("cannot write the scratch file " + path.string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path root = scratchFolder() / "Backup";
    const std::filesystem::path elsewhere = scratchFolder() / "elsewhere";
    std::filesystem::remove_all(scratchFolder());
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(elsewhere);

    // Name to whether it should be scanned as a backup.
    std::map<std::string, bool> entries;
    std::size_t start = 0;
    for (int index = 0; index < 6 && start < input.size(); ++index) {
        const std::size_t end = input.find(kSeparator, start);
        const std::string_view entry = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? input.size() : end + kSeparator.size();
        if (entry.empty()) continue;
        const std::uint8_t flags = static_cast<std::uint8_t>(entry[0]);
        const std::size_t newline = entry.find('\n', 1);
        const std::string name(entry.substr(1, newline == std::string_view::npos ? std::string_view::npos : newline - 1));
        const std::string_view info = newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
        // Only names a file system can hold; the rest are not the scanner's concern.
        if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string::npos || entries.count(name)) {
            continue;
        }
        const bool isFolder = (flags & 1) != 0;
        const bool viaLink = isFolder && (flags & 16) != 0;
        std::filesystem::path folder = root / name;
        if (viaLink) {
            folder = elsewhere / std::to_string(index);
            std::filesystem::create_directory(folder);
            std::filesystem::create_directory_symlink(folder, root / name);
        } else if (isFolder) {
            std::filesystem::create_directory(folder);
        } else {
            write(folder, info);
        }
        if (isFolder) {
            if (flags & 2) write(folder / "Info.plist", info);
            if (flags & 4) write(folder / "Manifest.plist", kManifest);
            if (flags & 8) write(folder / "Manifest.db", "");
        }
        entries[name] = isFolder && (flags & 14) != 0 && name[0] != '.';
    }

    FinderBackupSource::Scan scan;
    try {
        scan = FinderBackupSource(root).scan();
    } catch (const BackupKitError& error) {
        fail(std::string("a folder that lists was refused: ") + error.what());
    }

    std::map<std::string, int> seen;
    for (const BackupDescriptor& descriptor : scan.backups) {
        if (descriptor.folder.parent_path() != root) fail("described a folder outside the scanned one");
        const std::string name = descriptor.folder.filename().string();
        if (!entries.count(name) || !entries[name]) fail("described an entry that is no visible backup: " + name);
        ++seen[name];
        if (!(BackupDescriptor::read(descriptor.folder) == descriptor)) fail("description differs from a read");
    }
    std::string previous;
    for (std::size_t i = 0; i < scan.unreadable.size(); ++i) {
        const auto& refused = scan.unreadable[i];
        if (!entries.count(refused.folder) || !entries[refused.folder]) fail("refused an entry that is no visible backup");
        if (i > 0 && !(previous < refused.folder)) fail("unreadable backups out of name order");
        previous = refused.folder;
        ++seen[refused.folder];
        try {
            BackupDescriptor::read(root / refused.folder);
            fail("refused a backup that reads");
        } catch (const BackupKitError& error) {
            if (!(error == refused.error)) fail("refusal differs from a read");
        }
    }
    for (const auto& [name, scanned] : entries) {
        if (scanned && seen[name] != 1) fail("backup " + name + " listed " + std::to_string(seen[name]) + " times");
    }
    for (std::size_t i = 1; i < scan.backups.size(); ++i) {
        const BackupDescriptor& left = scan.backups[i - 1];
        const BackupDescriptor& right = scan.backups[i];
        if (!left.lastBackupDate && right.lastBackupDate) fail("an undated backup before a dated one");
        if (left.lastBackupDate && right.lastBackupDate && *left.lastBackupDate < *right.lastBackupDate) {
            fail("an older backup before a newer one");
        }
        if (left.lastBackupDate == right.lastBackupDate && !(left.folder.filename().string() < right.folder.filename().string())) {
            fail("backups of equal date out of name order");
        }
    }
    return 0;
}
