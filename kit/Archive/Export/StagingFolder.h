#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace cobaltmere::archive {

// A private folder for what an export or a print stages before it lands (the page, copies of
// attachments, the printed file): made by mkdtemp in the staging place below, mode 0700, owned
// by this user. While the object lives it holds an flock on the folder, so a later launch can
// tell the folder of a killed run (nobody holds it) from one in use by another process. The
// folder and its contents are removed when the object is destroyed.
//
// The runtime staging place is "$XDG_RUNTIME_DIR/Cobaltmere" when the runtime folder is usable
// (an absolute path to a folder of this user, 0700), else the private cache's. The private
// cache's is "$XDG_CACHE_HOME/Cobaltmere/Staging" ("~/.cache/…"): the runtime folder is a small
// memory file system on most desktops, so what can be large (copies of attachments) is staged
// there. Places are made 0700; one that is a link or belongs to another user is refused.
// Blocking file work; safe on any thread.
class StagingFolder {
public:
    enum class Place { runtime, privateCache };

    // Throws std::system_error when no private folder can be made.
    explicit StagingFolder(Place where = Place::runtime);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the empty file `name` in the folder, exclusively and never through a link, mode
    // 0600, for a writer that opens it again by name (a printer, a PDF writer): the file keeps
    // the mode it was made with. Throws std::system_error.
    std::filesystem::path privateFile(std::string_view name) const;

    // Where staging folders are made, created when missing; throws std::system_error.
    static std::filesystem::path place(Place where = Place::runtime);

    // Removes every staging folder, in both places, that no living StagingFolder holds: those of
    // runs that were killed or crashed. Called once at launch; returns how many were removed.
    // Never throws.
    static int removeStale();

private:
    static int removeStaleIn(const std::filesystem::path& where);

    std::filesystem::path path_;
    int lock_ = -1;
};

}  // namespace cobaltmere::archive
