/*
 * Replaces a file's content in one step, or creates an empty file that must not exist yet.
 * Replacement runs in a fixed order: write a temporary sibling, set its mode, sync it, close it,
 * rename it over the target, then sync the folder. Up to and including the rename, a failure
 * unlinks the temporary file and leaves the target as it was.
 */
#include "Archive/AtomicFile.h"
#include "MessageSource/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace cobaltmere::archive {

namespace {

using messagesource::FileDescriptor;

// Reads errno itself, so call it directly after the failed system call, before anything else can
// overwrite the value.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // "a/b.txt" the pattern is "a/.b.txt.XXXXXX".
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkostemp writes the chosen name over the X's in place, so it needs a writable buffer ending
    // in a null byte.
    name.push_back('\0');
    FileDescriptor temporary(::mkostemp(name.data(), O_CLOEXEC));
    if (temporary.get() < 0) fail("cannot create a temporary file beside", file);
    const std::filesystem::path temporaryPath(name.data());

    try {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(temporary.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0) {
                if (errno == EINTR) continue;
                fail("cannot write", temporaryPath);
            }
            // write may accept fewer bytes than asked, so the next round resumes after those
            // taken.
            written += static_cast<std::size_t>(count);
        }
        // fchmod rather than the creation mode, so the umask cannot narrow or widen it.
        if (::fchmod(temporary.get(), mode) != 0) fail("cannot set the mode of", temporaryPath);
        if (::fsync(temporary.get()) != 0) fail("cannot sync", temporaryPath);
        if (temporary.close() != 0) fail("cannot close", temporaryPath);
        if (::rename(temporaryPath.c_str(), file.c_str()) != 0) fail("cannot rename a temporary file to", file);
    } catch (...) {
        ::unlink(temporaryPath.c_str());
        throw;
    }

    // The rename is durable only once the folder's entry is on disk.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A throw from here comes after the rename: the new content is already in place, and only its
    // durability is in doubt.
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) fail("cannot sync the folder of", file);
}

void createEmptyFileExclusively(const std::filesystem::path& file, mode_t mode) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    ::close(fd);
    // The umask may have taken bits away; never adds any beyond `mode`.
    if (::chmod(file.c_str(), mode) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of " + file.string());
    }
}

}  // namespace cobaltmere::archive
