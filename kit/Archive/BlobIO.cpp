#include "Archive/BlobIO.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace cobaltmere::archive {

namespace {
constexpr const char* ioPrefix = "attachment store I/O: ";
constexpr const char* cacheSentence = "the verification read could not bypass the page cache (F_NOCACHE)";
}  // namespace

BlobStoreError::BlobStoreError(Kind kind, std::string message, const std::string& description)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

BlobStoreError BlobStoreError::io(const std::string& message) {
    return BlobStoreError(Kind::io, message, ioPrefix + message);
}

BlobStoreError BlobStoreError::cacheNotBypassed() {
    return BlobStoreError(Kind::cacheNotBypassed, std::string(), cacheSentence);
}

std::size_t BlobReadHandle::readInto(std::span<std::uint8_t> buffer) {
    const auto bytes = read(buffer.size());
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return bytes.size();
}

int BlobIO::moveWithoutReplacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) noexcept {
    return renameWithoutReplacing(from, to);
}

int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                           ExclusiveRename how) noexcept {
    if (how == ExclusiveRename::preferAtomic) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        const int error = errno;
        // Only a file system (or kernel) that does not know the flag earns the fallback;
        // every other answer, EEXIST above all, is the real outcome.
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
    }
    // link(2) never replaces its target, so it keeps the no-overwrite promise where
    // RENAME_NOREPLACE is unavailable.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace cobaltmere::archive
