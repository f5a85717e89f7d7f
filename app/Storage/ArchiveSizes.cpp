#include "Storage/ArchiveSizes.h"

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace cobaltmere::app {

namespace {

// Stores shard their files into tens of thousands of small folders: the walk is mostly waiting
// on the kernel for each, which a few threads do side by side. More share the process's table
// of descriptors, which every folder opened and closed takes a lock on.
constexpr int kMostThreads = 4;
// Each folder a thread is inside holds a descriptor; a subtree deeper than this is walked by
// path instead, one descriptor at a time, so that no nesting runs the process out of them.
constexpr int kDeepestHeld = 32;

std::int64_t allocated(const struct stat& info) { return static_cast<std::int64_t>(info.st_blocks) * 512; }

std::int64_t databaseFileSize(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    // A file system that keeps no block count (some network ones) still knows the length.
    return info.st_blocks > 0 || info.st_size == 0 ? allocated(info) : static_cast<std::int64_t>(info.st_size);
}

// The same count through fts, for a subtree too deep to hold a descriptor for each level or
// when the process has none left.
std::int64_t walkByPath(const std::filesystem::path& folder) {
    std::array<char*, 2> paths{const_cast<char*>(folder.c_str()), nullptr};
    // Physical: links are items of their own, never followed.
    FTS* walk = ::fts_open(paths.data(), FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (walk == nullptr) return 0;
    std::int64_t sum = 0;
    while (FTSENT* entry = ::fts_read(walk)) {
        if (entry->fts_info == FTS_F && entry->fts_statp != nullptr) sum += allocated(*entry->fts_statp);
    }
    ::fts_close(walk);
    return sum;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Where a folder is: its name in the folder it was found in. Paths are made only when needed.
struct Place {
    const Place* parent = nullptr;
    // The whole path when there is no parent.
    std::string_view name;

    std::filesystem::path path() const {
        return parent == nullptr ? std::filesystem::path(name) : parent->path() / name;
    }
};

// One measuring of one folder. Every folder found is opened, relative to the one it is in and
// never through a link, then walked at once by the thread that found it, unless a thread waits
// with nothing queued for it: then it is queued, open, for that one. Handing over only what an
// idle thread asks for keeps the lock out of most folders' way. The walk ends when the queue is
// empty and no thread is inside a folder, since only those add to it.
class SizeWalk {
public:
    SizeWalk(int threads, const ArchiveSizes::Entering& entering)
        : threads_(std::max(threads, 1)), entering_(entering) {}

    std::int64_t run(const std::filesystem::path& folder) {
        if (entering_) entering_(folder);
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return outOfDescriptors(errno) ? walkByPath(folder) : 0;
        queue_.push_back({descriptor, folder.native()});
        queued_ = 1;
        {
            std::vector<std::jthread> helpers;
            try {
                for (int index = 1; index < threads_; ++index) helpers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer threads than asked walk the same folders.
            }
            work();
        }
        return sum_;
    }

private:
    struct Queued {
        int descriptor;
        std::string path;
    };

    void work() {
        std::int64_t mine = 0;
        std::unique_lock lock(lock_);
        while (true) {
            ++idle_;
            changed_.wait(lock, [&] { return !queue_.empty() || inside_ == 0; });
            --idle_;
            if (queue_.empty()) break;
            const Queued folder = std::move(queue_.front());
            queue_.pop_front();
            --queued_;
            ++inside_;
            lock.unlock();
            mine += walkFolder(folder.descriptor, Place{nullptr, folder.path}, 0);
            lock.lock();
            if (--inside_ == 0 && queue_.empty()) changed_.notify_all();
        }
        lock.unlock();
        sum_ += mine;
    }

    // Takes the descriptor; gives the blocks of the regular files under it.
    std::int64_t walkFolder(int descriptor, const Place& place, int depth) {
        // Read straight from the kernel: a DIR stream would cost each of the many small folders
        // two more calls and an allocation.
        alignas(8) std::array<char, 8192> entries;
        std::int64_t sum = 0;
        while (true) {
            const ssize_t length = ::getdents64(descriptor, entries.data(), entries.size());
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + offset);
                offset += entry->d_reclen;
                sum += entryBlocks(descriptor, place, depth, entry->d_name, entry->d_type);
            }
        }
        ::close(descriptor);
        return sum;
    }

    std::int64_t entryBlocks(int at, const Place& place, int depth, const char* name, unsigned char type) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
        // Most file systems give the kind with the name, which spares a folder its stat.
        if (type == DT_REG || type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
            if (S_ISREG(info.st_mode)) return allocated(info);
            if (!S_ISDIR(info.st_mode)) return 0;
        } else if (type != DT_DIR) {
            return 0;
        }
        return enter(at, Place{&place, name}, depth + 1);
    }

    std::int64_t enter(int at, const Place& place, int depth) {
        if (entering_) entering_(place.path());
        if (depth > kDeepestHeld) return walkByPath(place.path());
        // Not through a link, even one put in the folder's place since it was listed.
        const int descriptor = ::openat(at, place.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) return outOfDescriptors(errno) ? walkByPath(place.path()) : 0;
        if (idle_.load(std::memory_order_relaxed) > queued_.load(std::memory_order_relaxed)) {
            {
                const std::lock_guard lock(lock_);
                queue_.push_back({descriptor, place.path().native()});
                ++queued_;
            }
            changed_.notify_one();
            return 0;
        }
        return walkFolder(descriptor, place, depth);
    }

    const int threads_;
    const ArchiveSizes::Entering& entering_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    // The queue's length, read without the lock to decide whether to add to it.
    std::atomic<int> queued_{0};
    // Threads walking a folder they took from the queue.
    int inside_ = 0;
    // Threads waiting for a folder, read without the lock as queued_ is.
    std::atomic<int> idle_{0};
    std::atomic<std::int64_t> sum_{0};
};

}  // namespace

ArchiveSizes ArchiveSizes::measure(const std::filesystem::path& root) {
    ArchiveSizes sizes;
    for (const char* name : {"archive.sqlite", "archive.sqlite-wal", "archive.sqlite-shm"}) {
        sizes.database += databaseFileSize(root / name);
    }
    sizes.attachments = folderSize(root / "attachments");
    sizes.thumbnails = folderSize(root / "thumbnails");
    sizes.reports = folderSize(root / "imports");
    return sizes;
}

std::int64_t ArchiveSizes::folderSize(const std::filesystem::path& folder) {
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    return folderSize(folder, std::clamp(processors, 1, kMostThreads), nullptr);
}

std::int64_t ArchiveSizes::folderSize(const std::filesystem::path& folder, int threads, const Entering& entering) {
    return SizeWalk(threads, entering).run(folder);
}

}  // namespace cobaltmere::app
