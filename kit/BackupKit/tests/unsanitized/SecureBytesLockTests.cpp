// What the kernel locked for secrets: seen only without AddressSanitizer, whose mlock and munlock
// do nothing and report success.
#include "BackupKit/SecureBytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cobaltmere::backupkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes contents(const SecureBytes& buffer) {
    return buffer.withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); });
}

const std::uint8_t* address(const SecureBytes& buffer) {
    return buffer.withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return bytes.data(); });
}

// The kilobytes the kernel reports locked for the mapping that holds `pointer`.
long lockedKilobytesAround(const void* pointer) {
    std::ifstream maps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(pointer);
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= target && target < end;
        } else if (inside && line.rfind("Locked:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

TEST(SecureBytes, EachBufferHasPagesOfItsOwnSoUnlockingOneKeepsTheOtherLocked) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = SecureBytes::utf8("first");
    const auto second = SecureBytes::utf8("second");
    const auto firstPage = reinterpret_cast<std::uintptr_t>(address(*first));
    const auto secondPage = reinterpret_cast<std::uintptr_t>(address(*second));
    EXPECT_EQ(firstPage % page, 0u);
    EXPECT_EQ(secondPage % page, 0u);
    EXPECT_NE(firstPage, secondPage);
    if (!second->isLocked()) GTEST_SKIP() << "this system refuses to lock memory";

    first.reset();
    EXPECT_GT(lockedKilobytesAround(address(*second)), 0);
}

// Runs `body` in a child process that may not lock memory (no privilege, a lock limit of 0);
// the child's exit status is body's result.
int inChildThatCannotLockMemory(int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit none{0, 0};
        // Root also gives up the privilege to lock past the limit; an ordinary user has none.
        if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) ::_exit(100);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(SecureBytes, WorksTheSameWhenTheSystemRefusesToLockIt) {
    // A locked page kept for reuse by this process must not pass for locked in the child.
    ASSERT_TRUE(SecureBytes::utf8("parent").get() != nullptr);
    const int result = inChildThatCannotLockMemory([] {
        const auto secret = SecureBytes::utf8("secret");
        if (secret->isLocked()) return 1;
        secret->withUnsafeMutableBytes([](std::span<std::uint8_t> bytes) { bytes[0] = 'S'; });
        if (contents(*secret) != Bytes({'S', 'e', 'c', 'r', 'e', 't'})) return 2;
        secret->wipe();
        return secret->isWiped() ? 0 : 3;
    });
    if (result == 100) GTEST_SKIP() << "could not drop privileges in a child process";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace cobaltmere::backupkit
