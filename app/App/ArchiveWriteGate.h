#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace cobaltmere::app {

// The one door every write of the owner's decisions (names, renames, hiding from assistants,
// Find Names passes, cleanup checklists) goes through, so that none lands in an archive folder
// that a move is copying away from. A move holds the door of its source folder shut while it
// copies; a writer that arrives meanwhile waits, and when the move has switched the application
// to the new folder, the writer is sent there. Folders are told apart by their path, so tests
// with archives of their own never meet. Safe to use from any thread.
class ArchiveWriteGate {
public:
    // The process's one gate.
    static ArchiveWriteGate& shared();

    ArchiveWriteGate() = default;
    ArchiveWriteGate(const ArchiveWriteGate&) = delete;
    ArchiveWriteGate& operator=(const ArchiveWriteGate&) = delete;

    // A writer's leave to write; the door stays open while it lives. Move-only.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        // Where the archive lives now: the folder asked for, or the folder a move took it to.
        const std::filesystem::path& root() const { return root_; }

    private:
        friend class ArchiveWriteGate;
        Pass(ArchiveWriteGate* gate, std::filesystem::path root) : gate_(gate), root_(std::move(root)) {}
        ArchiveWriteGate* gate_;
        std::filesystem::path root_;
    };

    // A move's hold on the door of its source folder. Dropped without release(), the door opens
    // and writers go on to the source (a move that failed or was cancelled).
    class Hold {
    public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        // Opens the door; with `movedTo`, writers of the source, waiting or late, go there.
        void release(std::optional<std::filesystem::path> movedTo);

    private:
        friend class ArchiveWriteGate;
        Hold(ArchiveWriteGate& gate, std::filesystem::path root, std::uint64_t id)
            : gate_(gate), root_(std::move(root)), id_(id) {}
        ArchiveWriteGate& gate_;
        std::filesystem::path root_;
        std::uint64_t id_;
        bool released_ = false;
    };

    // Why a writer did not get in: it was stopped while it waited (Stop in Find Names).
    class Stopped : public std::runtime_error {
    public:
        Stopped() : std::runtime_error("the write was stopped while it waited for the move to end") {}
    };

    // Waits while a move holds `root`, then lets the writer in. A stop asked of `stop` ends the
    // wait with Stopped. Not on the GUI thread.
    Pass enter(const std::filesystem::path& root, std::stop_token stop = {});
    // The application will not wait for the moves under way any longer: each of their holds
    // counts as let go without a switch (a move asked to stop never switches), so writers waiting
    // now or later go to the folder they asked for, which the next launch opens. A hold taken
    // afterwards, by a later move, shuts its door again.
    void endWaits();
    // Whether a move holds `root` now (its door is shut).
    bool isHeld(const std::filesystem::path& root) const;
    // Shuts the door of `root` and waits until every writer inside has left. Not on the GUI
    // thread.
    std::unique_ptr<Hold> hold(const std::filesystem::path& root);

private:
    void leave(const std::filesystem::path& root);
    void open(const std::filesystem::path& root, std::uint64_t hold, std::optional<std::filesystem::path> movedTo);
    std::filesystem::path resolved(std::filesystem::path root) const;

    bool isShut(const std::filesystem::path& folder) const;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::filesystem::path, int> inside_;
    // The hold that shuts each folder's door; a hold whose waits were ended has no entry.
    std::map<std::filesystem::path, std::uint64_t> held_;
    std::uint64_t holds_ = 0;
    // Folders a move took the archive away from, to where it went. The folder the archive lives
    // in has no entry, so every chain ends there.
    std::map<std::filesystem::path, std::filesystem::path> moved_;
};

}  // namespace cobaltmere::app
