/*
 * Chooses the folder for schema migrations by testing places in order and returning the first that
 * is a directory. A set environment variable replaces the whole list. Nothing is cached, so each
 * call looks again.
 */
#include "Archive/ArchiveResources.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace cobaltmere::archive {

namespace {

bool isFolder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Reads Linux's link to the running program, so the answer does not depend on the working
// directory.
std::optional<std::filesystem::path> executableFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return executable.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> ArchiveResources::migrationsDirectory() {
    // An empty value counts as unset.
    if (const char* override = std::getenv(environmentVariable); override != nullptr && *override != '\0') {
        const std::filesystem::path folder(override);
        if (isFolder(folder)) return folder;
        return std::nullopt;
    }

    std::vector<std::filesystem::path> candidates;
    if (const auto folder = executableFolder()) {
        candidates.push_back(*folder / "migrations");
        // The ".." is folded as text: /opt/x/bin gives /opt/x/share/cobaltmere/migrations.
        candidates.push_back((*folder / ".." / "share" / "cobaltmere" / "migrations").lexically_normal());
    }
#ifdef COBALTMERE_ARCHIVE_MIGRATIONS_DIR
    candidates.emplace_back(COBALTMERE_ARCHIVE_MIGRATIONS_DIR);
#endif
    for (const std::filesystem::path& candidate : candidates) {
        if (isFolder(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace cobaltmere::archive
