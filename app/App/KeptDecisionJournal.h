#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::app {

// The file of the owner's decisions not written yet ("<suite>.unwritten-decisions.json"), kept
// when the process might end before they are: each is struck from it once written, and the file
// goes with the last. The archive host owns one and shares it with the workers that write
// decisions; every operation is safe from any thread.
//
// Format: one JSON object, pretty-printed, mode 0600, replaced whole through a temporary file in
// the same folder:
//   {"decisions": [entry, ...]}
// Each entry is a decision's record as the host made it (its "kind" and that kind's members,
// "madeAt" in seconds since 1970, and "archiveID" and "archiveRoot" of the archive it was made
// for, each when known) together with
//   "keptBy": the process that keeps it, "<pid>-<start in clock ticks since boot>-<journal>";
//   "keptAs": the decision's id in that process, 0 for an entry taken over from an ended process
//             and not yet in the taking process's own list.
// Members this version does not know are carried over for entries of other processes and dropped
// from this process's own (each is made again from its record).
//
// Lock: every running process of a suite keeps its entries in the one file. Each reads the file,
// puts its own entries in anew and leaves the others' as they are, holding `flock(LOCK_EX)` on the
// file's folder from the read to the rename (the file itself is replaced, so it cannot carry the
// lock). Within the process one mutex guards what the journal holds and another its file; the
// file is touched only off the GUI thread.
//
// Take-over: the first read (readLastLaunch) takes the entries of processes that have ended (the
// pid runs no more, or runs with another start time; in this process, a released journal), marks
// them as this process's with "keptAs" 0 and writes the file back; those of a process that still
// runs stay its own. What was taken is given once, ordered by "madeAt" (one without a time first).
// A file that cannot be read, or an entry nested deeper than any decision is, is set aside as
// "<name>.damaged-<seconds>.json" before anything is written over it.
class KeptDecisionJournal {
public:
    // What the last launches kept, as read once: the same for the reading worker and any keep
    // that comes first.
    // Shared, never copied: copying a record is recursive, and one may be nested beyond any stack.
    struct LastLaunch {
        std::shared_ptr<const std::vector<nlohmann::json>> records;
        bool damaged = false;
        LastLaunch();
    };

    KeptDecisionJournal();
    ~KeptDecisionJournal();
    KeptDecisionJournal(const KeptDecisionJournal&) = delete;
    KeptDecisionJournal& operator=(const KeptDecisionJournal&) = delete;

    // The file; empty keeps nothing (a test run's). Set before any other use.
    std::filesystem::path file;
    // This process's name in the file: its id, its start and which journal of the process.
    const std::string keeper;
    // Given out on the GUI thread only, one to each keep (its `generation`).
    std::uint64_t keepsAsked = 0;
    // Keeps under way on threads of their own.
    std::atomic<int> keeping = 0;

    // The last launches' decisions, read from the file the first time (taking them over).
    LastLaunch readLastLaunch();
    // Keeps `unwritten`, the decisions not yet written (id and record), in the order made, unless
    // a newer keep (a later `generation`) was applied already. While the last launches' decisions
    // are not among them (`lastLaunchPending`) they are kept first. `adopting`: the list holds
    // them. Held-back decisions go before the others.
    void keep(std::vector<std::pair<std::uint64_t, std::string>> unwritten, std::uint64_t generation,
              bool lastLaunchPending, bool adopting = false);
    // The decision `id` was written (or failed for good): struck from the file, never kept again.
    void strike(std::uint64_t id);
    // The kept decision `id` is held back, listed for the owner until it is proven to be the open
    // archive's, saved or discarded: it stays in the file meanwhile. Answers whether it was kept
    // (one without a record cannot be).
    bool holdBack(std::uint64_t id, const std::string& record);
    // The decisions `ids` are on their way to be kept.
    void willKeep(const std::vector<std::uint64_t>& ids);
    // The held-back decisions `ids` names, in their order, taken to be written now; they stay in
    // the file until written. The others stay held back.
    std::vector<std::pair<std::uint64_t, std::string>> takeHeldBack(const std::set<std::uint64_t>& ids);
    // The held-back decision `id`, taken out of the list (its record), or none when it is not
    // held back; it stays in the file until struck.
    std::optional<std::string> unlist(std::uint64_t id);
    // The held-back decisions, in their order.
    std::vector<std::pair<std::uint64_t, std::string>> heldBackDecisions();
    // Sets the last launch's file aside, when it could not be read or held what could not be
    // made, as "<name>.damaged-<seconds>.json" beside it, so that nothing is lost and nothing
    // reads it again.
    void setAside();
    // The host has gone: its entries are another launch's to take over, and nothing more is
    // written over what that launch keeps.
    void release();

private:
    // The file as it is now: its bytes and its entries, or none when it is damaged.
    struct Contents;
    class FolderLock;

    static constexpr std::size_t kDeepestKeptRecord = 256;

    static std::mutex& liveKeepersMutex();
    // The journals of this process that have not been released.
    static std::set<std::string>& liveKeepers();
    // When the process `pid` began, in clock ticks since boot; none when it is not running.
    static std::optional<std::string> startOf(const std::string& pid);
    static std::string newKeeper();
    // Whether the process that kept an entry still runs.
    static bool keeperRuns(const std::string& keeper);
    static const std::string* keeperOf(const nlohmann::json& entry);
    // Whether `value` is nested no deeper than `depth`, found without recursion.
    static bool nestedWithin(const nlohmann::json& value, std::size_t depth);

    // Hold the folder's lock.
    Contents readFile() const;
    // Hold the file's mutex and the folder's lock.
    void writeFile(const std::vector<nlohmann::json>& entries);
    // Hold the file's mutex.
    LastLaunch& readLastLaunchLocked();
    // Hold the file's mutex.
    void setAsideLocked(const std::string& bytes);
    // Writes this process's entries anew beside the others' as the file holds them now. Called
    // with `held` locking the mutex, which it lets go before the file is touched.
    void save(std::unique_lock<std::mutex>& held);

    // Guards what the journal holds; `fileMutex` its file, read and written only off the GUI
    // thread, which never waits for the disk through this journal.
    std::mutex mutex;
    std::mutex fileMutex;
    // What the file holds of this process, by decision id, in the order made.
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    // Decisions written (or failed for good) since the process began: never kept again.
    std::set<std::uint64_t> ended;
    // Kept decisions held back for the owner, by id (in the order made): they stay in the file,
    // ahead of any kept after them, until they are written or let go.
    std::map<std::uint64_t, std::string> heldBack;
    // Every decision given to be kept, also while its keep is still on its way.
    std::set<std::uint64_t> keptIds;
    std::optional<LastLaunch> lastLaunch;
    // The entries of ended processes are ours once this launch's list holds them.
    bool adopted = false;
    // The bytes of a damaged file last set aside.
    std::optional<std::string> setAsideBytes;
    // The last launches' file as it was read, when there was one.
    std::optional<std::string> lastLaunchBytes;
    std::atomic<bool> released{false};
    // Each change of what is kept is saved in turn; an older one that comes late is not.
    std::uint64_t changes = 0;
    std::uint64_t saved = 0;
    // Keeps run on pool threads in any order: one older than the newest applied is stale.
    std::uint64_t newestKeep = 0;
};

}  // namespace cobaltmere::app
