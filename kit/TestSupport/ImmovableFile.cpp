/*
 * Sets a file's immutable flag through ioctls on construction and takes it off in clear(), which
 * the destructor also calls; a failed clear leaves set_ true.
 */
#include "TestSupport/ImmovableFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cobaltmere::testsupport {

ImmovableFile::ImmovableFile(std::filesystem::path file) : file_(std::move(file)) { set_ = flag(true); }

ImmovableFile::~ImmovableFile() { clear(); }

void ImmovableFile::clear() {
    if (set_) set_ = !flag(false);
}

bool ImmovableFile::flag(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Only this bit changes, so the file's other flags are written back as read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

}  // namespace cobaltmere::testsupport
