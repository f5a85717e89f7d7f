#pragma once

#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace cobaltmere::app::testing {

// The archive's own disk, mounted at a folder of the owner's: a real loop disk where this user
// may mount one (root, with mkfs.ext4), else a stand-in that moves the folder away and back,
// which leaves the same empty mount point but cannot be read-only.
class ArchiveDisk {
public:
    ArchiveDisk(const std::filesystem::path& mountPoint, const std::filesystem::path& scratch)
        : mountPoint_(mountPoint), image_(scratch / "disk.img"), aside_(scratch / "unplugged") {
        std::filesystem::create_directories(mountPoint_);
        real_ = ::geteuid() == 0 && run("truncate -s 64M " + quoted(image_)) &&
                run("mkfs.ext4 -q -F " + quoted(image_)) && mount(false, std::chrono::milliseconds(0));
        if (!real_) std::filesystem::remove(image_);
    }
    ~ArchiveDisk() {
        if (real_) eject();
    }
    ArchiveDisk(const ArchiveDisk&) = delete;
    ArchiveDisk& operator=(const ArchiveDisk&) = delete;

    bool isReal() const { return real_; }
    // Unmounted (or moved away): its mount point is an empty folder of the system disk.
    void unplug() {
        if (real_) {
            ASSERT_TRUE(eject());
        } else {
            std::filesystem::rename(mountPoint_, aside_);
            std::filesystem::create_directories(mountPoint_);
        }
    }
    // Pulled while the program has the archive on it open: the disk is taken out of the folder
    // tree at once, while what the program holds open on it stays readable until it lets go, as
    // with a disk pulled without ejecting it.
    void pullWhileInUse() {
        if (!real_) return unplug();
        ASSERT_TRUE(run("umount -l " + quoted(mountPoint_)));
        mounted_ = false;
        // Let go of by the kernel once nothing holds the file system any longer.
        run("losetup -d " + quoted(device_));
        device_.clear();
    }
    // Back at another mount point, as a desktop mounts a disk whose mount point is taken (or was
    // not cleaned up) at "<label>1".
    void plugInAt(const std::filesystem::path& mountPoint) {
        if (real_) {
            ASSERT_TRUE(eject());
        }
        mountPoint_ = mountPoint;
        std::filesystem::create_directories(mountPoint_);
        if (real_) {
            ASSERT_TRUE(mount(false)) << failure_;
        } else if (std::filesystem::exists(aside_)) {
            std::filesystem::remove_all(mountPoint_);
            std::filesystem::rename(aside_, mountPoint_);
        }
    }
    // Back, read-only where the disk is real.
    void plugIn(bool readOnly) {
        if (real_) {
            ASSERT_TRUE(eject());
            ASSERT_TRUE(mount(readOnly)) << failure_;
        } else if (std::filesystem::exists(aside_)) {
            std::filesystem::remove_all(mountPoint_);
            std::filesystem::rename(aside_, mountPoint_);
        }
    }

    // Full, where the disk is real: one file written at its top until the disk refuses more,
    // then small files for the blocks left between, until not one more block can be had.
    void fill() {
        ASSERT_TRUE(real_);
        const auto written = [](const std::filesystem::path& file, std::size_t chunk) {
            const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0) return std::size_t{0};
            const std::string bytes(chunk, 'x');
            std::size_t total = 0;
            for (ssize_t wrote = 0; (wrote = ::write(out, bytes.data(), chunk)) > 0;) total += static_cast<std::size_t>(wrote);
            ::fsync(out);
            ::close(out);
            return total;
        };
        ASSERT_GT(written(mountPoint_ / "filling", 1 << 20), 0u) << "the disk was full already";
        for (int small = 0; written(mountPoint_ / ("filling " + std::to_string(small)), 4096) > 0; ++small) {
        }
        ::sync();
    }
    // Room again: what `fill` wrote taken away.
    void unfill() {
        for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
            if (entry.path().filename().string().starts_with("filling")) std::filesystem::remove(entry.path());
        }
    }

private:
    static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    // What `command` printed, without its last line break.
    static std::string output(const std::string& command) {
        std::string printed;
        if (FILE* answer = ::popen(command.c_str(), "r")) {
            char line[512] = {};
            while (std::fgets(line, sizeof line, answer) != nullptr) printed += line;
            ::pclose(answer);
        }
        while (!printed.empty() && (printed.back() == '\n' || printed.back() == ' ')) printed.pop_back();
        return printed;
    }
    // Its own loop device each time, attached read-only or not: mount's own loop option may
    // reuse a device still attached from the last mount, read-only as it was then.
    // Tried again within `limit`; the first mount, which tells whether loop disks can be had at
    // all, is tried once.
    bool mount(bool readOnly, std::chrono::milliseconds limit = testing::patience) {
        // A disk pulled in use comes back only once its last holder has let go: the same disk
        // attached twice would be two file systems on one set of blocks.
        if (!testing::XDisplayDriver::waitUntil([&] { return attachedDevices().empty(); },
                                                static_cast<int>(testing::patience.count()), 50)) {
            failure_ = "still attached: " + attachedDevices();
            return false;
        }
        const std::string attach =
            "losetup --find --show " + std::string(readOnly ? "--read-only " : "") + quoted(image_) + " 2>&1";
        // Other tests' disks come and go meanwhile: two attaches may reach for one free device,
        // or a device just let go may still be busy, so a failed attach or mount is tried again.
        testing::XDisplayDriver::waitUntil(
            [&] {
                const std::string answer = output(attach);
                if (!answer.starts_with("/dev/")) {
                    failure_ = "losetup: " + answer;
                    return false;
                }
                device_ = answer;
                const std::string refused =
                    output("mount " + std::string(readOnly ? "-o ro " : "") + quoted(device_) + " " + quoted(mountPoint_) +
                           " 2>&1 && echo mounted");
                mounted_ = refused.ends_with("mounted");
                if (!mounted_) {
                    // A device that could not be mounted is not left attached.
                    failure_ = "mount: " + refused;
                    run("losetup -d " + quoted(device_));
                    device_.clear();
                }
                return mounted_;
            },
            static_cast<int>(limit.count()), 200);
        return mounted_;
    }
    // The loop devices the image is attached to.
    std::string attachedDevices() const {
        std::string devices;
        if (FILE* answer = ::popen(("losetup -j " + quoted(image_) + " 2>/dev/null").c_str(), "r")) {
            char line[512] = {};
            while (std::fgets(line, sizeof line, answer) != nullptr) devices += line;
            ::pclose(answer);
        }
        return devices;
    }
    bool eject() {
        bool done = true;
        if (mounted_) done = run("umount " + quoted(mountPoint_));
        mounted_ = mounted_ && !done;
        if (!device_.empty() && done) {
            done = run("losetup -d " + quoted(device_));
            device_.clear();
        }
        return done;
    }
    std::filesystem::path mountPoint_;
    const std::filesystem::path image_;
    const std::filesystem::path aside_;
    std::string device_;
    // Why the last mount failed, for the test's failure.
    std::string failure_;
    bool real_ = false;
    bool mounted_ = false;
};

}  // namespace cobaltmere::app::testing
