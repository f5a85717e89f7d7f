#pragma once

#include <filesystem>
#include <optional>

namespace cobaltmere::archive {

// Where the archive's schema migrations ("NNNN_description.sql" files) are found at run time.
struct ArchiveResources {
    ArchiveResources() = delete;

    // Names a migrations folder that overrides every other place. When it is set and names
    // no folder, there are no migrations: an archive then refuses to open rather than fall
    // back to files from another build.
    static constexpr const char* environmentVariable = "COBALTMERE_MIGRATIONS_DIR";

    // The first folder that exists of: the environment variable's folder (alone, when set);
    // "migrations" beside the executable; "../share/cobaltmere/migrations" from the
    // executable's folder (an installed program); the source tree's folder, for development
    // builds and tests. Absent when none exists.
    static std::optional<std::filesystem::path> migrationsDirectory();
};

}  // namespace cobaltmere::archive
