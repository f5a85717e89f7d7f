/*
 * Keeps decisions that are not yet written in one JSON file shared by the running processes, and
 * takes over those left by ended ones. Callers change the in-memory list (kept, heldBack, ended)
 * under `mutex`; save() then copies that list, lets `mutex` go and merges the copy into the file
 * under `fileMutex` and the folder's lock. readLastLaunchLocked() does the take-over once and
 * caches its result, which both readLastLaunch() and a keep() with records pending use. No method
 * takes one of the two mutexes while holding the other, so waiting for the disk does not block the
 * in-memory calls.
 */
#include "App/KeptDecisionJournal.h"

#include "Archive/AtomicFile.h"
#include "Logging/Log.h"
#include "Support/CobaltmereStorage.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

namespace cobaltmere::app {

namespace {

const logging::Logger& journalLog() {
    static const logging::Logger log("archive");
    return log;
}

}  // namespace

// The file as it is now: its bytes and its entries, or none when it is damaged.
struct KeptDecisionJournal::Contents {
    // False leaves the other two members empty. True without `entries` means damaged, and then
    // `bytes` is what gets set aside.
    bool exists = false;
    std::string bytes;
    std::optional<nlohmann::json> entries;
};

// The file's folder, locked against every other process of the suite while the file is read
// and replaced.
// The folder is made only for a file about to be written (`make`): a launch with nothing to
// keep leaves no folder behind.
class KeptDecisionJournal::FolderLock {
public:
    // A failure to create the folder is not reported here: the open below then fails and leaves
    // fd_ at -1.
    FolderLock(const std::filesystem::path& file, bool make) {
        if (make) {
            std::error_code error;
            std::filesystem::create_directories(file.parent_path(), error);
        }
        fd_ = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        // A signal can interrupt the wait before the lock is granted, so only EINTR is tried
        // again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        // Closing the descriptor also gives up the flock, so the lock lasts exactly as long as
        // this object's scope.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Starts with an empty list rather than a null pointer, so keep() can go through the records
// without a check, even when there was no file.
KeptDecisionJournal::LastLaunch::LastLaunch()
    : records(std::make_shared<const std::vector<nlohmann::json>>()) {}

// The name must be among the live keepers before any entry carries it; otherwise keeperRuns()
// would take this journal for an ended one.
KeptDecisionJournal::KeptDecisionJournal() : keeper(newKeeper()) {
    const std::lock_guard lock(liveKeepersMutex());
    liveKeepers().insert(keeper);
}

KeptDecisionJournal::~KeptDecisionJournal() { release(); }

KeptDecisionJournal::LastLaunch KeptDecisionJournal::readLastLaunch() {
    const std::lock_guard lock(fileMutex);
    return readLastLaunchLocked();
}

void KeptDecisionJournal::keep(std::vector<std::pair<std::uint64_t, std::string>> unwritten, std::uint64_t generation,
                               bool lastLaunchPending, bool adopting) {
    // Read before `mutex` is taken, because the first read goes to the disk. The shared pointer
    // keeps the records alive after `fileMutex` is let go.
    std::shared_ptr<const std::vector<nlohmann::json>> lastRecords;
    if (lastLaunchPending) {
        const std::lock_guard lock(fileMutex);
        lastRecords = readLastLaunchLocked().records;
    }
    std::unique_lock lock(mutex);
    // Keeps may arrive out of order: if generation 5 was applied first, generation 4 returns here
    // and cannot bring back an older list.
    if (generation < newestKeep) return;
    newestKeep = generation;
    // A decision may have been struck while this keep was on its way; without this it would be put
    // back in the file.
    std::erase_if(unwritten, [&](const auto& decision) { return ended.contains(decision.first); });
    if (lastLaunchPending) {
        // Without ids of this launch yet: nothing strikes them before they are read.
        std::vector<std::pair<std::uint64_t, std::string>> earlier;
        for (const nlohmann::json& record : *lastRecords) {
            // dump() is recursive, so a record nested too deep is left out here. The read that
            // found it has already asked for the whole file to be set aside.
            if (nestedWithin(record, kDeepestKeptRecord)) earlier.emplace_back(0, record.dump());
        }
        unwritten.insert(unwritten.begin(), std::make_move_iterator(earlier.begin()),
                         std::make_move_iterator(earlier.end()));
        adopting = true;
    }
    // Those the archive could not be reached for were made before any still queued.
    std::vector<std::pair<std::uint64_t, std::string>> waiting;
    for (const auto& decision : heldBack) {
        if (!ended.contains(decision.first)) waiting.push_back(decision);
    }
    // A held-back decision may also be in the caller's list and must be kept once. With 3 and 8
    // held back and 7, 8, 9 given, 8 is removed here and the result is 3, 8, 7, 9.
    std::erase_if(unwritten, [&](const auto& decision) { return heldBack.contains(decision.first); });
    unwritten.insert(unwritten.begin(), waiting.begin(), waiting.end());
    for (const auto& decision : unwritten) keptIds.insert(decision.first);
    if (adopting) adopted = true;
    kept = std::move(unwritten);
    // save() unlocks `lock`, so nothing guarded by `mutex` may be touched after this call.
    save(lock);
}

// The id is recorded in `ended` even when it is not in `kept`, so that a keep arriving later
// filters it out. The file is rewritten only if the list really changed.
void KeptDecisionJournal::strike(std::uint64_t id) {
    std::unique_lock lock(mutex);
    ended.insert(id);
    heldBack.erase(id);
    if (std::erase_if(kept, [id](const auto& decision) { return decision.first == id; }) > 0) save(lock);
}

// Changes memory only: the next keep() puts the record at the front of the list. A decision
// already ended is refused, since it would otherwise be listed again after it was written.
bool KeptDecisionJournal::holdBack(std::uint64_t id, const std::string& record) {
    const std::lock_guard lock(mutex);
    if (ended.contains(id) || record.empty()) return false;
    keptIds.insert(id);
    heldBack[id] = record;
    return true;
}

void KeptDecisionJournal::willKeep(const std::vector<std::uint64_t>& ids) {
    const std::lock_guard lock(mutex);
    keptIds.insert(ids.begin(), ids.end());
}

// Leaves `kept` alone, which is why the file still holds these decisions until strike() is called
// for each. They come out in ascending id order, whatever ids are asked for; unknown ids are
// ignored.
std::vector<std::pair<std::uint64_t, std::string>> KeptDecisionJournal::takeHeldBack(const std::set<std::uint64_t>& ids) {
    const std::lock_guard lock(mutex);
    std::vector<std::pair<std::uint64_t, std::string>> taken;
    for (auto decision = heldBack.begin(); decision != heldBack.end();) {
        if (ids.contains(decision->first)) {
            taken.push_back(*decision);
            decision = heldBack.erase(decision);
        } else {
            ++decision;
        }
    }
    return taken;
}

std::optional<std::string> KeptDecisionJournal::unlist(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    const auto found = heldBack.find(id);
    if (found == heldBack.end()) return std::nullopt;
    std::string record = std::move(found->second);
    heldBack.erase(found);
    return record;
}

std::vector<std::pair<std::uint64_t, std::string>> KeptDecisionJournal::heldBackDecisions() {
    const std::lock_guard lock(mutex);
    return {heldBack.begin(), heldBack.end()};
}

// Does nothing unless the last launch's file was read and existed. It uses the bytes as first
// read, since the file may have been replaced since.
void KeptDecisionJournal::setAside() {
    const std::lock_guard lock(fileMutex);
    if (!lastLaunch || !lastLaunchBytes) return;
    setAsideLocked(*lastLaunchBytes);
}

// The flag makes a second call harmless, as when the destructor follows an explicit release. Once
// the name is erased, another journal in this process sees these entries as an ended keeper's.
void KeptDecisionJournal::release() {
    if (released.exchange(true)) return;
    const std::lock_guard live(liveKeepersMutex());
    liveKeepers().erase(keeper);
}

// Shared by all journals of the process and built on first use. Hold it for as long as the set
// from liveKeepers() is in use.
std::mutex& KeptDecisionJournal::liveKeepersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& KeptDecisionJournal::liveKeepers() {
    static std::set<std::string> keepers;
    return keepers;
}

std::optional<std::string> KeptDecisionJournal::startOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses of its own.
    const auto closing = line.rfind(')');
    if (closing == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(closing + 1));
    std::string field;
    // The state is the third field; the start time the twenty-second.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

// Gives, for example, "1234-567890-1". The start time tells a reused pid apart, and the counter
// tells apart several journals of one process.
std::string KeptDecisionJournal::newKeeper() {
    static std::atomic<std::uint64_t> journals{0};
    const std::string pid = std::to_string(::getpid());
    return pid + "-" + startOf(pid).value_or("0") + "-" + std::to_string(++journals);
}

// In "1234-567890-2" the dashes are at 4 and 11, so the pid is "1234" and the start, six
// characters from 5, is "567890". A malformed name counts as ended, which lets its entry be taken
// over.
bool KeptDecisionJournal::keeperRuns(const std::string& keeper) {
    const auto first = keeper.find('-');
    const auto second = first == std::string::npos ? first : keeper.find('-', first + 1);
    if (second == std::string::npos) return false;
    const std::string pid = keeper.substr(0, first);
    // The pid becomes part of a path under /proc, so only digits are accepted.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    // Within this process the pid and start cannot tell a released journal from a live one, so the
    // set of live names decides.
    if (pid == std::to_string(::getpid())) {
        const std::lock_guard lock(liveKeepersMutex());
        return liveKeepers().contains(keeper);
    }
    const auto start = startOf(pid);
    return start && *start == keeper.substr(first + 1, second - first - 1);
}

// The pointer leads into `entry` and holds only while that entry is neither moved nor changed.
// Null means no keeper is named: the take-over then claims the entry, while save() leaves it as it
// is.
const std::string* KeptDecisionJournal::keeperOf(const nlohmann::json& entry) {
    if (!entry.is_object()) return nullptr;
    const auto found = entry.find("keptBy");
    return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The value itself is level 1 and plain values count too: {"a": [1]} reaches level 3, so it is not
// within 2.
bool KeptDecisionJournal::nestedWithin(const nlohmann::json& value, std::size_t depth) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        const auto [next, level] = open.back();
        open.pop_back();
        if (level > depth) return false;
        if (next->is_structured()) {
            for (const nlohmann::json& inner : *next) open.emplace_back(&inner, level + 1);
        }
    }
    return true;
}

KeptDecisionJournal::Contents KeptDecisionJournal::readFile() const {
    Contents contents;
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) return contents;
    contents.exists = true;
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    contents.bytes = bytes.str();
    // Neither parsing nor letting go of what was parsed is recursive: no depth of nesting
    // exhausts the stack.
    nlohmann::json read = nlohmann::json::parse(contents.bytes, nullptr, false);
    // Malformed text gives a discarded value instead of an exception. That is no object, so
    // `entries` stays empty, as it does for an empty file or one without a "decisions" array.
    const auto decisions = read.is_object() ? read.find("decisions") : read.end();
    if (read.is_object() && decisions != read.end() && decisions->is_array()) {
        contents.entries = std::move(*decisions);
    }
    return contents;
}

void KeptDecisionJournal::writeFile(const std::vector<nlohmann::json>& entries) {
    if (entries.empty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    nlohmann::json decisions = nlohmann::json::array();
    for (const nlohmann::json& entry : entries) decisions.push_back(entry);
    // The inner pair starting with a string makes this an object with one member, not an array.
    archive::writeFileAtomically(file, nlohmann::json{{"decisions", decisions}}.dump(2) + "\n", 0600);
}

KeptDecisionJournal::LastLaunch& KeptDecisionJournal::readLastLaunchLocked() {
    if (lastLaunch) return *lastLaunch;
    // Filled in before any work, so each early return below also counts as the one read.
    lastLaunch.emplace();
    if (released) return *lastLaunch;
    // Nothing was kept: nothing to lock or read, and no folder to make.
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) return *lastLaunch;
    const FolderLock folder(file, false);
    Contents contents = readFile();
    if (!contents.exists) return *lastLaunch;
    lastLaunchBytes = contents.bytes;
    // A file this launch cannot read is set aside as it is before anything is kept over it.
    if (!contents.entries) setAsideLocked(contents.bytes);
    if (!contents.entries) {
        journalLog().error("the decisions kept by the last launch could not be read");
        lastLaunch->damaged = true;
        return *lastLaunch;
    }
    // The entries of processes that have ended are this launch's now, in the order they were
    // made; those of a process still running stay its own.
    auto records = std::make_shared<std::vector<nlohmann::json>>();
    std::vector<std::pair<double, std::size_t>> order;
    bool taken = false;
    for (nlohmann::json& entry : *contents.entries) {
        // Writing it out again would be recursive; no decision is nested so deep.
        if (!nestedWithin(entry, kDeepestKeptRecord)) {
            lastLaunch->damaged = true;
            records->push_back(std::move(entry));
            // `order` and `records` grow together, so the size before the insertion is this
            // record's index.
            order.emplace_back(-std::numeric_limits<double>::infinity(), order.size());
            // Null marks the entry as moved out; the rewrite below skips it.
            entry = nullptr;
            continue;
        }
        const std::string* keptBy = keeperOf(entry);
        if (keptBy && keeperRuns(*keptBy) && *keptBy != keeper) continue;
        const auto madeAt = entry.is_object() ? entry.find("madeAt") : entry.end();
        order.emplace_back(entry.is_object() && madeAt != entry.end() && madeAt->is_number()
                               ? madeAt->get<double>()
                               : -std::numeric_limits<double>::infinity(),
                           order.size());
        // Copied before the marking, so the record handed on still carries its earlier "keptBy"
        // and "keptAs"; save() overwrites both when it writes the record.
        records->push_back(entry);
        // Marked this process's until its own list holds them.
        if (entry.is_object()) {
            entry["keptBy"] = keeper;
            // 0 tells save() to leave the entry in place until `adopted` is set. An id from the
            // ended process could be mistaken for one of this process's own.
            entry["keptAs"] = 0;
        }
        taken = true;
    }
    // Times 200, none and 100 give the indices 1, 2, 0. Being stable, the sort leaves entries with
    // equal or missing times in file order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto sorted = std::make_shared<std::vector<nlohmann::json>>();
    // Moved, not copied, because a record nested too deep may be among them.
    for (const auto& [madeAt, index] : order) sorted->push_back(std::move((*records)[index]));
    lastLaunch->records = std::move(sorted);
    // What cannot be written out again is set aside as it was before the file is replaced.
    if (lastLaunch->damaged) setAsideLocked(contents.bytes);
    if (taken || lastLaunch->damaged) {
        std::vector<nlohmann::json> entries;
        for (nlohmann::json& entry : *contents.entries) {
            if (!entry.is_null()) entries.push_back(std::move(entry));
        }
        // The records are already in `lastLaunch`, so a failed write is logged and they are still
        // returned.
        try {
            writeFile(entries);
        } catch (const std::exception& error) {
            journalLog().error("the decisions kept by the last launch could not be taken over: {}",
                               {logging::privateArgument(error.what())});
        }
    }
    return *lastLaunch;
}

void KeptDecisionJournal::setAsideLocked(const std::string& bytes) {
    // The read, setAside() and save() may all bring the same bytes; only the first success makes a
    // copy. The bytes are remembered after the write, so a failed one can be tried again.
    if (bytes == setAsideBytes) return;
    const std::filesystem::path aside = CobaltmereStorage::damagedName(file);
    try {
        archive::writeFileAtomically(aside, bytes, 0600);
    } catch (const std::system_error& failure) {
        journalLog().error("the damaged file of decisions kept by the last launch could not be set aside: {}",
                           {logging::publicArgument(failure.code().message())});
        return;
    }
    setAsideBytes = bytes;
    journalLog().error("the damaged file of decisions kept by the last launch was set aside as {}",
                       {logging::privateArgument(aside.string())});
}

void KeptDecisionJournal::save(std::unique_lock<std::mutex>& held) {
    const std::vector<std::pair<std::uint64_t, std::string>> snapshot = kept;
    const bool adoptedNow = adopted;
    // Numbered under the same lock as the copy, so a higher number means a newer list.
    const std::uint64_t change = ++changes;
    held.unlock();
    const std::lock_guard lock(fileMutex);
    // A later change has been saved already, or the host has gone.
    if (change < saved || released) return;
    saved = change;
    try {
        std::error_code missing;
        // With nothing to keep and no file, there is nothing to strike either, so the folder is
        // not locked.
        if (snapshot.empty() && !std::filesystem::exists(file, missing)) return;
        const FolderLock folder(file, !snapshot.empty());
        // Read again under the folder's lock on each save, since other processes may have changed
        // their entries in the meantime.
        Contents contents = readFile();
        std::vector<nlohmann::json> entries;
        if (contents.exists && !contents.entries) {
            // Written over next, it would be lost.
            setAsideLocked(contents.bytes);
        } else if (contents.entries) {
            bool damaged = false;
            for (nlohmann::json& entry : *contents.entries) {
                if (!nestedWithin(entry, kDeepestKeptRecord)) {
                    damaged = true;
                    continue;
                }
                const std::string* keptBy = keeperOf(entry);
                if (keptBy && *keptBy == keeper) {
                    // Taken over and not yet in this launch's list: still kept as they were.
                    const auto id = entry.find("keptAs");
                    const bool taken = id != entry.end() && id->is_number_integer() && id->get<std::int64_t>() == 0;
                    // This process's own entries are dropped because the snapshot adds them again
                    // below. Before adoption an entry with "keptAs" 0 stays, as the list does not
                    // hold it yet; one with "keptAs" 7 is dropped either way.
                    if (!taken || adoptedNow) continue;
                }
                entries.push_back(std::move(entry));
            }
            if (damaged) setAsideLocked(contents.bytes);
        }
        // Own entries follow those left in the file, in the order of `kept`. An exception here
        // comes before writeFile(), so the file stays as it was.
        for (const auto& [id, record] : snapshot) {
            nlohmann::json entry = nlohmann::json::parse(record);
            entry["keptBy"] = keeper;
            entry["keptAs"] = id;
            entries.push_back(std::move(entry));
        }
        writeFile(entries);
    } catch (const std::exception& error) {
        // The reason may name the file, in the owner's home.
        journalLog().error("the decisions not written yet could not be kept for the next launch: {}",
                           {logging::privateArgument(error.what())});
    }
}

}  // namespace cobaltmere::app
