#pragma once

#include <filesystem>

namespace cobaltmere::importer {

// The archive-wide lock that makes backup imports, capture passes and maintenance operations
// exclusive per archive folder: an advisory flock on ".import.lock" in the archive folder
// (created with mode 0600 on first use, never written, truncated or deleted). Every lock opens
// its own descriptor, so a second lock fails inside the same process too, and a process that
// dies releases its lock with it.
//
// Held from construction to destruction or release(). Not copyable; one owner at a time.
class ImportLock {
public:
    // How the lock is requested; the platform's flock, or a stand-in in tests.
    using LockCall = int (*)(int descriptor, int operation);

    // Takes the lock without waiting. Throws ImportError::importAlreadyRunning when another
    // holder has it or when the lock file cannot be opened or created (a missing folder too),
    // and ImportError::locksUnsupported when the file system offers no locks at all (ENOLCK,
    // EOPNOTSUPP, ENOSYS, EINVAL).
    explicit ImportLock(const std::filesystem::path& root, LockCall lockCall = nullptr);

    // For work that only reads the archive (a move's copy). On a read-only file system, where the
    // lock file can be neither created nor opened for writing and nothing can write the archive,
    // an existing lock file is locked through a read-only descriptor (a remount for writing meanwhile
    // still meets the lock), and without one nothing is held (isHeld() false). Elsewhere as above.
    struct ForReading {};
    ImportLock(const std::filesystem::path& root, ForReading, LockCall lockCall = nullptr);
    ~ImportLock();
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

    // The descriptor while held, -1 once released.
    int fd() const { return fd_; }
    bool isHeld() const { return fd_ >= 0; }

    // Unlocks and closes; harmless when repeated.
    void release() noexcept;

    // The lock file's name in the archive folder.
    static constexpr const char* fileName = ".import.lock";

private:
    // Takes the lock on the open descriptor, or closes it and throws.
    void lock(int descriptor);
    int fd_ = -1;
    LockCall lockCall_;
};

}  // namespace cobaltmere::importer
