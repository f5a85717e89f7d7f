#include "Importer/ImportLock.h"

#include "Importer/ImportError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace cobaltmere::importer {

ImportLock::ImportLock(const std::filesystem::path& root, LockCall lockCall)
    : lockCall_(lockCall ? lockCall : &::flock) {
    const std::filesystem::path file = root / fileName;
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) throw ImportError::importAlreadyRunning();
    lock(descriptor);
}

ImportLock::ImportLock(const std::filesystem::path& root, ForReading, LockCall lockCall)
    : lockCall_(lockCall ? lockCall : &::flock) {
    const std::filesystem::path file = root / fileName;
    int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno == EROFS) {
        descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0 && errno == ENOENT) return;
    }
    if (descriptor < 0) throw ImportError::importAlreadyRunning();
    lock(descriptor);
}

void ImportLock::lock(int descriptor) {
    int result;
    do {
        result = lockCall_(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(descriptor);
        // Without locks a second run could not tell a live run from a dead one, and its
        // recovery would cancel the live one; so such a file system gets no imports at all.
        if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
            throw ImportError::locksUnsupported();
        }
        throw ImportError::importAlreadyRunning();
    }
    fd_ = descriptor;
}

ImportLock::~ImportLock() { release(); }

void ImportLock::release() noexcept {
    if (fd_ < 0) return;
    lockCall_(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace cobaltmere::importer
