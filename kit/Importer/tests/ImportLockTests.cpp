/*
 * Checks that one import at a time can hold an archive folder, within one process, across
 * processes and after a holder is killed. Child processes made with fork act as rivals and report
 * back by exit status or through a pipe. Replacement lock calls force particular errno values, and
 * a small memory disk gives a read-only folder. Most checks come in pairs: a refusal while the
 * lock is held, then a grant once it is gone.
 */
#include "Importer/ImportLock.h"

#include "Importer/ImportError.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cobaltmere::importer {
namespace {

using testsupport::TempDirectory;
using testsupport::thrown;

// What a child process saw when it tried the lock.
constexpr int kChildLocked = 10;
constexpr int kChildRefused = 11;
// Also the starting value in the child, so an unexpected exception or a different ImportError
// reads as neither locked nor refused.
constexpr int kChildOther = 12;

// Tries the lock in a forked child and hands back its exit status, or -1 if a signal ended it. The
// child leaves by _exit, so it runs none of the exit handlers or stream flushes it inherited from
// the test program.
int tryLockInChild(const std::filesystem::path& root) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = kChildOther;
        try {
            const ImportLock lock(root);
            status = kChildLocked;
        } catch (const ImportError& error) {
            if (error.errorCase() == ImportError::Case::importAlreadyRunning) status = kChildRefused;
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the case of the ImportError thrown while taking the lock. A null call stands for the
// ordinary lock call.
ImportError::Case refusal(const std::filesystem::path& root, ImportLock::LockCall call = nullptr) {
    return thrown<ImportError>([&] { const ImportLock lock(root, call); }).errorCase();
}

TEST(ImportLock, ASecondLockIsRefusedInTheSameProcessUntilReleased) {
    TempDirectory root;
    {
        ImportLock first(root.path());
        EXPECT_TRUE(first.isHeld());
        // The same process must be refused too. A per-process record lock from fcntl would let
        // this second attempt through.
        EXPECT_EQ(refusal(root.path()), ImportError::Case::importAlreadyRunning);
        first.release();
        EXPECT_EQ(first.fd(), -1);
        // Taken while first is still in scope, so it is release, not destruction, that frees the
        // folder here. Leaving the block then destroys an already released lock.
        const ImportLock second(root.path());
        EXPECT_TRUE(second.isHeld());
    }
    // Destroying the holder releases it too.
    { const ImportLock third(root.path()); }
    const ImportLock fourth(root.path());
    EXPECT_TRUE(fourth.isHeld());
}

TEST(ImportLock, AnotherProcessIsRefusedWhileHeldAndGrantedAfterRelease) {
    TempDirectory root;
    auto lock = std::make_unique<ImportLock>(root.path());
    // The child inherits the parent's open descriptor through fork, yet its own attempt must still
    // be refused.
    EXPECT_EQ(tryLockInChild(root.path()), kChildRefused);
    lock.reset();
    EXPECT_EQ(tryLockInChild(root.path()), kChildLocked);
}

TEST(ImportLock, AHolderKilledOutrightReleasesIt) {
    TempDirectory root;
    // The pipe is the handshake: the holder writes its byte only after it has the lock, so the
    // parent never tests too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        try {
            const ImportLock lock(root.path());
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            // Waits until killed, so the lock's destructor never runs and only the kernel can let
            // the lock go.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // With the parent's write end closed, a holder that fails early gives end of file here, a read
    // of 0, instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
    EXPECT_EQ(refusal(root.path()), ImportError::Case::importAlreadyRunning);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    // Reaping the child first makes sure its descriptors are closed before the lock is tried
    // again.
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const ImportLock lock(root.path());
    EXPECT_TRUE(lock.isHeld());
}

TEST(ImportLock, TheLockFileIsPrivateClosedOnExecAndKept) {
    TempDirectory root;
    {
        const ImportLock lock(root.path());
        struct stat info {};
        ASSERT_EQ(::stat((root.path() / ".import.lock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Without close-on-exec, a program started during an import would inherit the descriptor
        // and could keep the lock after the import ended.
        EXPECT_NE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // Removing a lock file on release would let one process hold the old file while another locks
    // a new one under the same name.
    EXPECT_TRUE(std::filesystem::exists(root.path() / ".import.lock"));
}

TEST(ImportLock, AFolderThatIsMissingIsRefused) {
    TempDirectory root;
    // A missing folder gives the same case as a held lock, and the attempt must not create the
    // folder.
    EXPECT_EQ(refusal(root.path() / "absent"), ImportError::Case::importAlreadyRunning);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "absent"));
}

// Stands in for the lock call and fails with ENOLCK. Unlocking still succeeds, so only the attempt
// to lock is affected.
int lockWithout(int, int operation) {
    if (operation & LOCK_UN) return 0;
    errno = ENOLCK;
    return -1;
}

int lockNotSupported(int, int operation) {
    if (operation & LOCK_UN) return 0;
    errno = EOPNOTSUPP;
    return -1;
}

// EWOULDBLOCK is what a non-blocking attempt gets when someone else holds the lock.
int lockBusy(int, int operation) {
    if (operation & LOCK_UN) return 0;
    errno = EWOULDBLOCK;
    return -1;
}

TEST(ImportLock, AFileSystemWithoutLocksIsRefusedWithItsOwnSentence) {
    TempDirectory root;
    // The replacement calls differ only in errno, so errno alone decides between locksUnsupported
    // and importAlreadyRunning.
    EXPECT_EQ(refusal(root.path(), &lockWithout), ImportError::Case::locksUnsupported);
    EXPECT_EQ(refusal(root.path(), &lockNotSupported), ImportError::Case::locksUnsupported);
    EXPECT_EQ(refusal(root.path(), &lockBusy), ImportError::Case::importAlreadyRunning);
    // Nothing stays held after a refusal.
    const ImportLock lock(root.path());
    EXPECT_TRUE(lock.isHeld());
}

// A small memory disk over a folder, with the lock file on it or not, then remounted read-only
// as a disk mounted read-only is; unmounted when the test ends. Needs root.
class ReadOnlyDisk {
public:
    // Mounts writable first, because the lock file could not be created once the disk is
    // read-only. A failed step leaves its reason in why and ready false, so callers must check
    // ready before relying on the disk.
    ReadOnlyDisk(const std::filesystem::path& folder, bool withLockFile) : folder_(folder) {
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
        if (!mounted_) {
            why_ = std::strerror(errno);
            return;
        }
        if (withLockFile) {
            const int created = ::open((folder / ImportLock::fileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (created >= 0) ::close(created);
        }
        // A remount replaces the mount flags, so nosuid and nodev are given again.
        readOnly_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
        if (!readOnly_) why_ = std::strerror(errno);
    }
    ~ReadOnlyDisk() {
        // A detached unmount succeeds even if a descriptor on the disk is still open.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    ReadOnlyDisk(const ReadOnlyDisk&) = delete;
    ReadOnlyDisk& operator=(const ReadOnlyDisk&) = delete;
    bool ready() const { return mounted_ && readOnly_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool readOnly_ = false;
    std::string why_;
};

// A move's copy only reads: on a read-only disk it is not told that an import is writing. A lock
// file there is still locked, and a holder of it still keeps the reader out.
TEST(ImportLock, ForReadingGoesAheadOnAReadOnlyDiskAndStillMeetsAHolder) {
    TempDirectory root;
    {
        const ReadOnlyDisk disk(root.path(), false);
        // The skip returns from the whole test, so the writable-disk checks at the end do not run
        // either.
        if (!disk.ready()) GTEST_SKIP() << "cannot mount a read-only disk: " << disk.why();
        // With no lock file there and no way to create one, the ordinary lock refuses.
        EXPECT_EQ(refusal(root.path()), ImportError::Case::importAlreadyRunning);
        const ImportLock reading(root.path(), ImportLock::ForReading{});
        // The reader is let through although it holds nothing, so isHeld must not be taken as a
        // sign that construction succeeded.
        EXPECT_FALSE(reading.isHeld());
    }
    {
        const ReadOnlyDisk disk(root.path(), true);
        if (!disk.ready()) GTEST_SKIP() << "cannot mount a read-only disk: " << disk.why();
        auto reading = std::make_unique<ImportLock>(root.path(), ImportLock::ForReading{});
        EXPECT_TRUE(reading->isHeld());
        // Held through the read-only descriptor: a second reader is refused until it lets go.
        EXPECT_EQ(thrown<ImportError>([&] { const ImportLock again(root.path(), ImportLock::ForReading{}); }).errorCase(),
                  ImportError::Case::importAlreadyRunning);
        // The first reader has to go before the next is made; two readers exclude each other just
        // as writers do.
        reading.reset();
        const ImportLock again(root.path(), ImportLock::ForReading{});
        EXPECT_TRUE(again.isHeld());
    }
    // On a writable disk it is the ordinary lock.
    const ImportLock writing(root.path(), ImportLock::ForReading{});
    // Both memory disks are unmounted by now, so the lock file is made in the folder beneath them.
    EXPECT_TRUE(writing.isHeld());
    EXPECT_EQ(refusal(root.path()), ImportError::Case::importAlreadyRunning);
}

}  // namespace
}  // namespace cobaltmere::importer
