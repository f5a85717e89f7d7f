#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cobaltmere::app::testing {

// Files that another process cannot open until the test lets them go, as a disk that has not
// answered yet holds a read: the test takes a write lease on each (fcntl F_SETLEASE), and the
// kernel keeps any other process's open of one waiting until the test gives its lease up. A real
// program's work on them then waits for the test, however fast or slow the machine is, rather
// than racing it. The kernel gives a file up by itself once it has waited fs.lease-break-time
// (45 s unless changed) for the test: hold a few files in a row for a longer hold. Each file must
// be the test's own and open nowhere else. Gives them all up when it goes.
class HeldFiles {
public:
    explicit HeldFiles(const std::vector<std::filesystem::path>& files) {
        for (const auto& file : files) {
            const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) {
                error_ = "cannot open " + file.string() + ": " + std::strerror(errno);
                break;
            }
            descriptors_.push_back(descriptor);
            // The kernel tells the holder when someone waits, by default with SIGIO, which ends a
            // process; SIGURG is ignored unless a handler is set, which nothing here sets.
            if (::fcntl(descriptor, F_SETSIG, SIGURG) != 0 || ::fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0) {
                error_ = "cannot hold " + file.string() + " (a write lease): " + std::strerror(errno);
                break;
            }
        }
        if (!error_.empty()) letGo();
    }
    ~HeldFiles() { letGo(); }
    HeldFiles(const HeldFiles&) = delete;
    HeldFiles& operator=(const HeldFiles&) = delete;

    // Whether every file is held; error() says why not.
    bool held() const { return error_.empty() && !descriptors_.empty(); }
    const std::string& error() const { return error_; }

    // Whether another process waits to open one of the files now (or did, and the kernel has
    // given the file up for it).
    bool waitedFor() const {
        for (const int descriptor : descriptors_) {
            if (::fcntl(descriptor, F_GETLEASE) != F_WRLCK) return true;
        }
        return false;
    }

    // Lets every waiting opener through; nothing is held after it.
    void letGo() {
        for (const int descriptor : descriptors_) {
            ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
            ::close(descriptor);
        }
        descriptors_.clear();
    }

    // How long the kernel lets one wait last, for a failure's message.
    static std::string breakTime() {
        std::ifstream in("/proc/sys/fs/lease-break-time");
        std::string seconds;
        in >> seconds;
        return seconds.empty() ? std::string("unknown") : seconds + " s";
    }

private:
    std::vector<int> descriptors_;
    std::string error_;
};

}  // namespace cobaltmere::app::testing
