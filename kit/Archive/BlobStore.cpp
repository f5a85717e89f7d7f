#include "Archive/BlobStore.h"

#include "Archive/UUID.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace cobaltmere::archive {

using messagesource::SHA256Digest;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t headerLength = 32;
constexpr std::string_view keepPrefix = "keep-";
// A restart after EEXIST happens only when the competing file vanished again before we
// looked at it; a few rounds tell a race from something that keeps removing files.
constexpr int maximumPlacementAttempts = 3;

const EVP_MD* sha256Algorithm() {
    // Fetched once: the implicit fetch behind EVP_sha256() takes a lock on every init, which
    // the copy workers would contend on.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("OpenSSL offers no SHA-256");
    return algorithm;
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256Algorithm(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::runtime_error("cannot start a SHA-256 computation");
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    SHA256Digest final() {
        std::uint8_t digest[32];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != sizeof digest) {
            throw std::runtime_error("SHA-256 finalisation failed");
        }
        return *SHA256Digest::fromBytes(std::span<const std::uint8_t>(digest, length));
    }

private:
    EVP_MD_CTX* context_;
};

// Below this a hand-over to another thread costs more than the hash it would overlap.
constexpr std::size_t overlapThreshold = 256 * 1024;

// Feeds spans to one Sha256 on a helper thread while the caller does the I/O, so a large file
// costs the slower of disk and hash rather than their sum. The caller touches the Sha256 only
// while no span is in flight.
class OverlappedHashing {
public:
    explicit OverlappedHashing(Sha256& sha256) : sha256_(sha256), worker_([this] { run(); }) {}
    ~OverlappedHashing() {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    OverlappedHashing(const OverlappedHashing&) = delete;
    OverlappedHashing& operator=(const OverlappedHashing&) = delete;

    // The bytes must stay valid until wait() returns.
    void start(std::span<const std::uint8_t> bytes) {
        {
            std::lock_guard lock(mutex_);
            pending_ = bytes;
            busy_ = true;
        }
        changed_.notify_all();
    }
    // Waits for the span in flight; rethrows a failure of the hash.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            const auto bytes = pending_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                sha256_.update(bytes);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            busy_ = false;
            changed_.notify_all();
        }
    }

    Sha256& sha256_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::span<const std::uint8_t> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread worker_;
};

// O_DIRECT wants buffer addresses and lengths aligned to the device's logical block; 4096
// covers every block size in practical use.
constexpr std::size_t directAlignment = 4096;

struct FreeDeleter {
    void operator()(std::uint8_t* memory) const noexcept { std::free(memory); }
};

// The verification buffers, kept per thread: allocating 2 MiB for every verification would
// be an mmap and munmap each time, and unmapping in a process with several copy workers
// costs a TLB shootdown on every core.
struct ReadBuffers {
    std::unique_ptr<std::uint8_t, FreeDeleter> chunk[2];
};

ReadBuffers& readBuffers() {
    thread_local ReadBuffers buffers;
    for (auto& chunk : buffers.chunk) {
        if (chunk) continue;
        chunk.reset(static_cast<std::uint8_t*>(std::aligned_alloc(directAlignment, BlobStore::chunkSize)));
        if (!chunk) throw std::bad_alloc();
    }
    return buffers;
}

// Names in the in-flight folder only need to be new; a random UUID's 122 bits make a clash
// practically impossible.
std::string newUUIDString() { return UUID::random().text(); }

bool somethingExistsAt(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

[[noreturn]] void throwFileSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void setMode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) throwFileSystemError("cannot set the mode", path, errno);
}

// A new directory entry is durable only once its folder is synced.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw BlobStoreError::io("cannot open a folder to sync it (errno " + std::to_string(errno) + ")");
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) throw BlobStoreError::io("fsync failed (errno " + std::to_string(error) + ")");
}

}  // namespace

struct BlobStore::TemporaryBlob::Hasher {
    Sha256 sha256;
    std::unique_ptr<OverlappedHashing> overlapped;
};

bool isKeptCopyName(std::string_view fileName) { return fileName.starts_with(keepPrefix); }

void DeferredFolderSyncs::add(const fs::path& folder) {
    const std::lock_guard<std::mutex> guard(lock_);
    folders_.insert(folder);
}

void DeferredFolderSyncs::addHeld(const fs::path& file) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (durableFiles_.contains(file)) return;
    folders_.insert(file.parent_path());
    heldFiles_[file.parent_path()].push_back(file);
}

void DeferredFolderSyncs::syncAll() {
    std::vector<fs::path> taken;
    std::map<fs::path, std::vector<fs::path>> heldFiles;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        taken.assign(folders_.begin(), folders_.end());
        folders_.clear();
        heldFiles.swap(heldFiles_);
    }
    if (taken.empty()) return;
    std::vector<char> synced(taken.size(), 0);
    std::atomic<std::size_t> next = 0;
    std::mutex failureLock;
    std::optional<BlobStoreError> failure;
    const auto work = [&] {
        for (std::size_t n = next++; n < taken.size(); n = next++) {
            try {
                syncFolder(taken[n]);
                synced[n] = 1;
            } catch (const BlobStoreError& e) {
                const std::lock_guard<std::mutex> guard(failureLock);
                if (!failure) failure = e;
            }
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t n = 1; n < std::min(parallelSyncs, taken.size()); ++n) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers only make it slower.
    }
    work();
    for (auto& helper : helpers) helper.join();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        for (std::size_t n = 0; n < taken.size(); ++n) {
            const auto held = heldFiles.find(taken[n]);
            if (synced[n]) {
                if (held != heldFiles.end()) durableFiles_.insert(held->second.begin(), held->second.end());
                continue;
            }
            folders_.insert(taken[n]);
            if (held != heldFiles.end()) {
                auto& again = heldFiles_[taken[n]];
                again.insert(again.end(), held->second.begin(), held->second.end());
            }
        }
    }
    if (failure) throw *failure;
}

std::set<fs::path> DeferredFolderSyncs::pending() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return folders_;
}

BlobStore::TemporaryBlob::TemporaryBlob(fs::path url, std::unique_ptr<BlobWriteHandle> handle)
    : url_(std::move(url)), handle_(std::move(handle)), hasher_(std::make_unique<Hasher>()) {
    header_.reserve(headerLength);
}

BlobStore::TemporaryBlob::~TemporaryBlob() = default;

void BlobStore::TemporaryBlob::write(std::span<const std::uint8_t> bytes) {
    if (finished_) throw std::logic_error("the temporary blob is already finished");
    byteCount_ += static_cast<std::int64_t>(bytes.size());
    if (header_.size() < headerLength) {
        const std::size_t take = std::min(headerLength - header_.size(), bytes.size());
        header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (bytes.size() < overlapThreshold) {
        hasher_->sha256.update(bytes);
        handle_->write(bytes);
        return;
    }
    if (!hasher_->overlapped) hasher_->overlapped = std::make_unique<OverlappedHashing>(hasher_->sha256);
    hasher_->overlapped->start(bytes);
    try {
        handle_->write(bytes);
    } catch (...) {
        // The digest takes these bytes in either way; the caller discards the blob.
        hasher_->overlapped->wait();
        throw;
    }
    hasher_->overlapped->wait();
}

SHA256Digest BlobStore::TemporaryBlob::finish() {
    if (finished_) {
        if (digest_) return *digest_;
        throw std::logic_error("the temporary blob is already finished");
    }
    finished_ = true;
    hasher_->overlapped.reset();
    handle_->synchronize();
    handle_->close();
    digest_ = hasher_->sha256.final();
    return *digest_;
}

void BlobStore::TemporaryBlob::discard() noexcept {
    try {
        handle_->close();
    } catch (...) {
    }
    ::unlink(url_.c_str());
}

BlobStore::BlobStore(ArchiveLayout layout, BlobIO& io, DeferredFolderSyncs* deferredSyncs)
    : layout_(std::move(layout)), io_(&io), deferredSyncs_(deferredSyncs) {}

void BlobStore::syncOrDefer(const fs::path& folder) const {
    if (deferredSyncs_ != nullptr) {
        deferredSyncs_->add(folder);
    } else {
        syncFolder(folder);
    }
}

void BlobStore::syncOrDeferHeld(const fs::path& file) const {
    if (deferredSyncs_ != nullptr) {
        deferredSyncs_->addHeld(file);
    } else {
        syncFolder(file.parent_path());
    }
}

std::unique_ptr<BlobStore::TemporaryBlob> BlobStore::begin() const {
    const fs::path inFlight = layout_.inFlight();
    if (!somethingExistsAt(inFlight)) {
        // Only what is created here gets 0700; create_directories would leave the umask's mode
        // on a missing attachments folder.
        std::vector<fs::path> missing;
        for (fs::path folder = inFlight; !folder.empty() && !somethingExistsAt(folder); folder = folder.parent_path()) {
            missing.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0700) == 0) {
                setMode(*it, 0700);
            } else if (errno != EEXIST) {
                throwFileSystemError("cannot create the folder", *it, errno);
            }
        }
    }
    fs::path url = inFlight / newUUIDString();
    auto handle = io_->createTemporary(url);
    return std::unique_ptr<TemporaryBlob>(new TemporaryBlob(std::move(url), std::move(handle)));
}

BlobStore::Rehash BlobStore::rehash(const fs::path& file) const {
    const auto handle = io_->openForVerification(file);
    if (!handle->noCacheEnabled()) {
        handle->close();
        throw BlobStoreError::cacheNotBypassed();
    }
    Sha256 sha256;
    std::int64_t count = 0;
    // Two chunk buffers: the helper thread hashes one while the next chunk is read into the
    // other, so a large file costs the slower of disk and hash, with no copy in between.
    ReadBuffers& buffers = readBuffers();
    int current = 0;
    std::unique_ptr<OverlappedHashing> overlapped;
    try {
        for (;;) {
            const std::span<std::uint8_t> buffer(buffers.chunk[current].get(), chunkSize);
            const std::size_t got = handle->readInto(buffer);
            if (got == 0) break;
            const auto chunk = buffer.first(got);
            count += static_cast<std::int64_t>(got);
            if (!overlapped && got < overlapThreshold) {
                sha256.update(chunk);
                continue;
            }
            if (!overlapped) overlapped = std::make_unique<OverlappedHashing>(sha256);
            overlapped->wait();
            overlapped->start(chunk);
            current = 1 - current;
        }
        if (overlapped) overlapped->wait();
    } catch (...) {
        // The helper may still be hashing a chunk buffer; it stops before the buffers are reused.
        overlapped.reset();
        handle->close();
        throw;
    }
    overlapped.reset();
    handle->close();
    return Rehash{sha256.final(), count};
}

std::optional<BlobStore::Recheck> BlobStore::recheck(const SHA256Digest& digest) const {
    const fs::path stored = layout_.blob(digest);
    if (!somethingExistsAt(stored)) return std::nullopt;
    Rehash found = rehash(stored);
    const bool matches = found.digest == digest;
    return Recheck{matches, std::move(found.digest), found.byteCount};
}

std::optional<BlobStore::AlreadyStored> BlobStore::alreadyHolds(const SHA256Digest& digest,
                                                                std::int64_t byteCount) const {
    const fs::path stored = layout_.blob(digest);
    if (!somethingExistsAt(stored)) return std::nullopt;
    const Rehash existing = rehash(stored);
    if (existing.digest != digest || existing.byteCount != byteCount) return std::nullopt;
    // As for a placement that finds its content there: the writer that renamed it in may not
    // have synced its folder yet.
    syncOrDeferHeld(stored);
    return AlreadyStored{digest, existing.byteCount};
}

SHA256Digest BlobStore::digestOf(std::span<const std::uint8_t> bytes) {
    Sha256 sha256;
    sha256.update(bytes);
    return sha256.final();
}

BlobStore::Placement BlobStore::verifyAndPlace(TemporaryBlob& blob, const SHA256Digest& sourceDigest) const {
    if (!blob.isFinished()) throw std::logic_error("a temporary blob must be finished before it is placed");
    return place(blob, sourceDigest, 1);
}

BlobStore::Placement BlobStore::place(TemporaryBlob& blob, const SHA256Digest& sourceDigest, int attempt) const {
    const Rehash disk = rehash(blob.url());
    if (disk.digest != sourceDigest || disk.byteCount != blob.byteCount()) {
        blob.discard();
        return Mismatch{sourceDigest, disk.digest, blob.byteCount(), disk.byteCount};
    }

    const fs::path target = layout_.blob(sourceDigest);
    if (somethingExistsAt(target)) {
        const Rehash existing = rehash(target);
        if (existing.digest == sourceDigest && existing.byteCount == blob.byteCount()) {
            blob.discard();
            // Another writer may have renamed it in a moment ago and not yet synced its folder;
            // the caller records the content as held, so its entry must survive a power cut.
            syncOrDeferHeld(target);
            return AlreadyStored{sourceDigest, existing.byteCount};
        }
        const fs::path keep = layout_.inFlight() / (std::string(keepPrefix) + sourceDigest.hex() + "-" + newUUIDString());
        // Failing to set the copy aside loses nothing: it stays under its temporary name.
        fs::path keptCopy = blob.url();
        if (io_->moveWithoutReplacing(blob.url(), keep) == 0) {
            keptCopy = keep;
            try {
                syncFolder(layout_.inFlight());
            } catch (const BlobStoreError&) {
            }
        }
        return ExistingCorrupt{sourceDigest, existing.digest, keptCopy};
    }

    createShardFolders(target);

    const int error = io_->moveWithoutReplacing(blob.url(), target);
    if (error == 0) {
        setMode(target, 0600);
        syncOrDefer(target.parent_path());
        return Stored{sourceDigest, disk.byteCount};
    }
    if (error == EEXIST && attempt < maximumPlacementAttempts) {
        // Another writer placed this digest a moment ago: look at what won.
        return place(blob, sourceDigest, attempt + 1);
    }
    blob.discard();
    throw BlobStoreError::io("rename into the store failed (errno " + std::to_string(error) + ")");
}

void BlobStore::createShardFolders(const fs::path& target) const {
    const std::size_t storeLength = layout_.blobStore().native().size();
    std::vector<fs::path> missing;
    for (fs::path folder = target.parent_path(); folder.native().size() > storeLength && !somethingExistsAt(folder);
         folder = folder.parent_path()) {
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A concurrent writer may have made it a moment ago; the mode is set either way, and
        // the parent synced either way, since that writer may not have got to it yet.
        ::mkdir(it->c_str(), 0700);
        setMode(*it, 0700);
        syncOrDefer(it->parent_path());
    }
}

}  // namespace cobaltmere::archive
