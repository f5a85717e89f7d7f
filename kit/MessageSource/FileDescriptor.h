#pragma once

#include <unistd.h>

#include <utility>

namespace cobaltmere::messagesource {

// Owns one open file descriptor and closes it on every way out of a scope. A close that fails
// there is not reported: where the result matters (a file just written), call close() and
// look at it. Not copyable; one owner per descriptor.
class FileDescriptor {
public:
    // Takes `descriptor` as returned by open(2) and its kin; a negative one owns nothing.
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // The descriptor, negative when there is none (the open failed, or it was closed).
    int get() const { return descriptor_; }

    // Closes now and gives close(2)'s result; the descriptor is gone either way, as Linux
    // releases it even when close reports an error.
    int close() {
        const int result = ::close(descriptor_);
        descriptor_ = -1;
        return result;
    }

    // Gives the descriptor up without closing it; whoever takes it closes it.
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

}  // namespace cobaltmere::messagesource
