#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// Where a folder is, as a copy of it cannot share: the file system that holds it, known by its
// own identity, and the folder on that file system. A copy (`cp -a`, another disk of the same
// label at the same mount point) has another; the same folder mounted elsewhere, renamed or
// reached through a link keeps it. A file system that offers no lasting identity of its own is
// named for what it is, and then nothing is ever told by it.
struct ArchivePlace {
    // "uuid:<UUID>" as the kernel, udev or libblkid read it from the disk. Where the file
    // system's identity tells nothing: "share:<type>", a network share (nfs, cifs, sshfs, 9p…);
    // "mount:<type>", a file system without a disk of its own (FUSE, overlay, tmpfs…), which the
    // kernel numbers anew at each mount; "nil-uuid", a disk whose UUID is all zeros or none;
    // "shared-uuid:<UUID>", a UUID that another connected disk reports too. "kernel:<major>:<minor>"
    // was written by earlier versions for a file system without a disk. Empty when the UUID of a
    // disk could not be read (no udev, no right to read it).
    std::string fileSystem;
    // "<type>:<f_fsid>" for file systems whose statfs id the kernel derives from their UUID (ext2,
    // ext3, ext4, btrfs, where it tells subvolumes apart too): the UUID's stand-in that needs no
    // right to read the disk; empty for others, and where the UUID tells nothing.
    std::string fileSystemID;
    // The folder's inode; 0 where inode numbers do not survive a remount (FAT, exFAT).
    std::uint64_t inode = 0;
    // There, the folder's path inside its file system.
    std::string inside;
    // When the folder was made on its file system (statx btime, in nanoseconds); 0 where the file
    // system does not keep it. A `cp -a` copy is made anew, whatever inode it comes to.
    std::int64_t born = 0;
    // The mount it was read on, which tells the folder for as long as that mount lasts even
    // where the file system has no lasting identity: the boot's id
    // (/proc/sys/kernel/random/boot_id), the mount's id in /proc/self/mountinfo and the folder's
    // st_dev. Empty and 0 in a place recorded by an earlier version, which is never told this way.
    std::string boot;
    std::uint64_t mount = 0;
    std::uint64_t device = 0;

    // One block device of the machine, as it tells its file system's identity.
    struct Disk {
        // Its device number (makedev).
        std::uint64_t device = 0;
        // The file system's UUID, and the device's own within it where a file system spans
        // several devices (btrfs); empty when unread or none.
        std::string uuid;
        std::string subUUID;
    };
    // The folder as the kernel tells it.
    struct Folder {
        // Its path with links resolved.
        std::filesystem::path resolved;
        // Its st_dev (makedev) and st_ino.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        // Its birth time in nanoseconds; 0 when unknown.
        std::int64_t born = 0;
        // Its file system's statfs f_type and f_fsid; 0 when statfs failed.
        std::int64_t magic = 0;
        std::uint32_t fsid[2] = {0, 0};
    };
    // What `of` reads of the machine; tests stand in for its mounts and disks.
    struct Machine {
        // The folder, nullopt when `folder` is not one.
        std::function<std::optional<Folder>(const std::filesystem::path&)> folder;
        // The text of /proc/self/mountinfo.
        std::function<std::string()> mountInfo;
        // The UUID of the file system on the block device `device` that holds `folder`: empty
        // text when the disk has none, nullopt when it could not be read.
        std::function<std::optional<std::string>(const std::filesystem::path& folder, const std::filesystem::path& device)>
            uuid;
        // Every block device connected now, but those that others are made of (a partition of
        // a RAID, a path of a multipath disk).
        std::function<std::vector<Disk>()> disks;
        // The id of this boot; empty when unknown.
        std::function<std::string()> bootID;

        // This machine: stat and statfs, /proc/self/mountinfo, the kernel's FS_IOC_GETFSUUID,
        // udev's records and libblkid, /sys/class/block, /proc/sys/kernel/random/boot_id.
        static Machine system();
    };

    // The place of an existing folder (links resolved); nullopt when `folder` is not one. Reads
    // /proc/self/mountinfo, the disk's superblock and every connected disk's: a worker's call.
    // Never throws.
    static std::optional<ArchivePlace> of(const std::filesystem::path& folder);
    static std::optional<ArchivePlace> of(const std::filesystem::path& folder, const Machine& machine);

    // {"fileSystem": …, "fileSystemID": …, "inode": …, "born": …, "boot": …, "mount": …, "device": …} with
    // "inside" (or its bytes in base64 under "insideBytes") where it stands for the inode; "born"
    // and the mount's members only where known.
    nlohmann::json toJSON() const;
    // nullopt unless `value` is an object with a file system identity.
    static std::optional<ArchivePlace> fromJSON(const nlohmann::json& value);

    bool operator==(const ArchivePlace&) const = default;
};

// A folder remembered across launches: its absolute path together with the device and inode it
// had when it was chosen, so that a later launch can tell the same folder from one that has
// taken its place.
struct FolderBookmark {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Where it is beyond its path; nullopt for a bookmark written before places were kept, or
    // for a folder whose place could not be read.
    std::optional<ArchivePlace> place = std::nullopt;

    // The bookmark of an existing folder (its absolute, symlink-free path); nullopt when the
    // path does not name a folder.
    static std::optional<FolderBookmark> of(const std::filesystem::path& folder);
    // Member holding the path's exact bytes in base64, present only when the path is not UTF-8.
    static constexpr const char* kPathBytesKey = "pathBytes";

    // {"device": …, "inode": …, "path": "…", "place": {…}}. A path that is not UTF-8 text (a Linux path may be
    // any bytes) keeps its exact bytes under "pathBytes", and "path" shows it with U+FFFD in
    // place of what is not text, for a person reading the file.
    nlohmann::json toJSON() const;
    // nullopt unless `value` is an object with an absolute path: "pathBytes" when present (and
    // then valid base64), else the "path" text; "device" and "inode" are 0 when missing.
    static std::optional<FolderBookmark> fromJSON(const nlohmann::json& value);

    bool operator==(const FolderBookmark&) const = default;
};

// The three decisions about an archive folder of the owner's choosing: which folder was chosen,
// which archive root a picked folder stands for, and whether a folder is refused because the
// archive cannot be trusted there. Nothing is kept between calls; any thread may call.
class ArchiveLocation {
public:
    ArchiveLocation() = delete;

    // Settings key of the chosen root's bookmark (a FolderBookmark object).
    static constexpr const char* kBookmarkKey = "storage.archiveRootBookmark";
    // Name of the archive folder made inside a picked folder that holds no archive.
    static constexpr const char* kArchiveFolderName = "Cobaltmere Archive";

    // Why a folder cannot hold the archive.
    class Refusal {
    public:
        enum class Kind { syncedFolder, notWritable, volumeNotMounted, notAnswering };

        static Refusal syncedFolder(std::string placeName) { return Refusal(Kind::syncedFolder, std::move(placeName)); }
        static Refusal notWritable() { return Refusal(Kind::notWritable, {}); }
        static Refusal volumeNotMounted() { return Refusal(Kind::volumeNotMounted, {}); }
        // The file system did not answer within the probe's limit (refusalWithin).
        static Refusal notAnswering() { return Refusal(Kind::notAnswering, {}); }

        Kind kind() const { return kind_; }
        // The syncing place as shown ("Dropbox"); empty for the other kinds.
        const std::string& placeName() const { return placeName_; }
        // The sentence shown to the owner.
        std::string description() const;

        bool operator==(const Refusal&) const = default;

    private:
        Refusal(Kind kind, std::string placeName) : kind_(kind), placeName_(std::move(placeName)) {}
        Kind kind_;
        std::string placeName_;
    };

    // What refusal() asks of the machine, so tests can stand in for mounts and permissions.
    struct Environment {
        std::filesystem::path home;
        // Every mount point of the system.
        std::function<std::vector<std::filesystem::path>()> mountPoints;
        // Whether the current user can create a file in the existing folder given.
        std::function<bool(const std::filesystem::path&)> canWrite;
        // Folders that conventionally hold the mount points of removable and external disks.
        std::vector<std::filesystem::path> removableRoots{"/media", "/run/media", "/mnt", "/Volumes"};

        // This machine: the home folder, /proc/self/mountinfo, and canWriteFolder.
        static Environment system();
    };

    // The archive a launch expects at a root: the chosen folder as bookmarked and, once an
    // archive has been opened there, that archive's id (its "ARCHIVE_INFO.json").
    struct Expected {
        FolderBookmark folder;
        // Upper-case UUID text; empty until known.
        std::string archiveID;
        bool operator==(const Expected&) const = default;
    };
    // Member of the chosen root's bookmark that holds the id of the archive opened there.
    static constexpr const char* kArchiveIDKey = "archiveID";
    // What `defaults` remembers of the archive at `root`: the chosen root's bookmark with its
    // archive id, when the bookmark names `root`; nullopt otherwise (the default folder, a probe
    // archive). Reads settings only.
    static std::optional<Expected> expectedAt(const SettingsStore& defaults, const std::filesystem::path& root);
    // Remembers `archiveID` as the archive of the chosen root, when the bookmark names `root`
    // (and does not already hold that id), and `place` as its place when the bookmark was written
    // before places were kept: the first open by this version. Reads and writes settings only.
    static void rememberArchiveID(SettingsStore& defaults, const std::filesystem::path& root,
                                  const std::string& archiveID, const std::optional<ArchivePlace>& place = {});
    // The id in the identity file at `root`, upper-case; nullopt when there is none to read.
    // Looks at the disk: a worker's call.
    static std::optional<std::string> archiveIDAt(const std::filesystem::path& root);
    // Whether the archive expected at `root` is away: the folder is missing, or it is another
    // folder than the bookmarked one (another device or inode: an empty mount point, say)
    // without the expected archive in it. Such a folder is never a place for a new archive.
    // Looks at the disk: a worker's call. Never throws.
    static bool isAway(const std::filesystem::path& root, const Expected& expected);
    // What an archive that is away is, said in one sentence each.
    enum class Absence {
        // Its disk is not there: the chosen folder is missing and the folder it was in lies on
        // another disk (an empty mount point), or another folder has taken its place.
        diskNotConnected,
        // The chosen folder is gone from a disk that is connected (renamed, moved or deleted).
        folderMissing,
        // A folder at the root holds "archive.sqlite" but no "ARCHIVE_INFO.json": an archive
        // without its identity file, which cannot be told from a copy of another.
        identityMissing,
    };
    // Which absence `root` is, for an archive that isAway says is away. Looks at the disk: a
    // worker's call. Never throws.
    static Absence absence(const std::filesystem::path& root, const Expected& expected);
    // Whether a folder is the archive folder a decision (or a bookmark) was made for.
    enum class PlaceMatch {
        same,
        // Another file system (another UUID) with another folder, or another folder on the
        // same one: a copy.
        other,
        // Cannot be told (untold() says why): never the same, never a copy.
        unknown,
    };
    // Why a place cannot be told, each said in one sentence (untoldText).
    enum class Untold {
        // The UUID of a disk could not be read, or the two places were read in ways that
        // cannot be compared.
        identityUnread,
        // A network share: the kernel knows it anew at each mount.
        share,
        // A file system without a disk (FUSE, overlay, tmpfs…), known anew at each mount.
        mountedAnew,
        // A disk whose UUID is all zeros, or that has none.
        noIdentity,
        // A UUID that two connected disks report at once (a block copy beside its original).
        sharedIdentity,
        // Another UUID, with the folder's inode and birth time the same (or its birth time not
        // known): the disk's UUID changed (tune2fs -U), or a block copy was given a new one.
        changedIdentity,
    };
    // Is the folder at `here` the archive folder `madeFor` was recorded of? Compares the file
    // systems' identities (the UUIDs, else the ids the kernel derives from them), then the
    // folders on them: the inode and birth time, or on FAT and exFAT the path inside the file system. Never a
    // path on the machine. A place without a lasting identity (a share, a mount without a disk, a
    // disk without a UUID or whose UUID could not be read) is the same where both were read in
    // one boot on one mount (its id, the device number, the folder's inode and birth time alike),
    // another where a disk's other folder was read on that mount, and unknown otherwise; two
    // disks of one UUID, or a UUID changed, stay unknown whatever the mount. No disk is looked at; any thread.
    static PlaceMatch isPlaceOf(const ArchivePlace& madeFor, const ArchivePlace& here);
    // The same for the folder at `folder`, looked at now: a worker's call. A folder that is not
    // there is unknown.
    static PlaceMatch isPlaceOf(const ArchivePlace& madeFor, const std::filesystem::path& folder);
    // Why isPlaceOf(madeFor, here) is unknown; nullopt when it is not.
    static std::optional<Untold> untold(const ArchivePlace& madeFor, const ArchivePlace& here);
    // The sentence shown where a place cannot be told.
    static std::string untoldText(Untold why);
    // Member of a bookmark or a kept decision that holds its ArchivePlace.
    static constexpr const char* kPlaceKey = "place";

    // The chosen archive root from `defaults`: the bookmarked folder's path. When that folder is
    // gone (its disk unplugged, say) the path is still returned, with a notice in the log, so the
    // owner's choice is kept and the archive host refuses it with its own message. A folder at
    // the path that is not the bookmarked one is returned too, with a notice; opening the archive
    // decides whether it holds the archive. nullopt without a usable bookmark. The folder is
    // looked at for the notice on a worker; the answer never waits on its disk.
    static std::optional<std::filesystem::path> chosenRoot(const SettingsStore& defaults);
    // Stores the bookmark of `root` as the chosen root. Throws std::invalid_argument when `root`
    // is not an existing folder.
    static void storeChosenRoot(SettingsStore& defaults, const std::filesystem::path& root);
    // The same with the root's bookmark already taken (on a worker, say).
    static void storeChosenRoot(SettingsStore& defaults, const FolderBookmark& root);

    // The archive root a picked folder stands for: the folder itself when it holds
    // "archive.sqlite" or "ARCHIVE_INFO.json", else its subfolder "Cobaltmere Archive" (not made).
    static std::filesystem::path rootForPicked(const std::filesystem::path& picked);

    // Why `folder` (which need not exist yet) cannot hold the archive, or nullopt when it can.
    // Tried in order: a place synced by a cloud client (the path with symbolic links resolved);
    // a folder below a removable-disk root ("/media", "/mnt"…) whose disk is not mounted (a disk
    // mounted at the root itself counts as mounted, and an existing plain folder of the disk that
    // holds the root is not refused); a folder the user cannot write to (the folder, or its
    // nearest existing ancestor). A question the file system cannot answer counts as "no".
    // Never throws.
    static std::optional<Refusal> refusal(const std::filesystem::path& folder);
    static std::optional<Refusal> refusal(const std::filesystem::path& folder, const Environment& environment);

    // How long a question to the file system about a folder of the owner's is waited for: a disk
    // spinning up answers within it, one that hangs does not.
    static constexpr std::chrono::milliseconds kProbeLimit{5'000};

    // `question` about `folder` asked on a thread of its own, waited for at most `limit`: nullopt
    // when it has not answered by then, as on a disk that hangs (a frozen file system, an
    // unplugged USB disk, a dead network share), where a call can sleep in the kernel for as
    // long as the disk does. That thread is let go; when its call returns at last, `late` (when
    // given) runs on it. At most one look at a folder is asleep at a time: a later one waits,
    // within its own limit, for the look before it to return before it asks, and when it gives
    // up its `late` runs once that look returns. Looks asleep in all are at most
    // kMostLooksAsleep; past that a look waits for one of them within its limit, then counts as
    // not answered. Any thread may ask; the GUI thread never should, since it would still wait
    // up to `limit`.
    template <typename Answer>
    static std::optional<Answer> askWithin(const std::filesystem::path& folder, std::chrono::milliseconds limit,
                                           std::function<Answer()> question, std::function<void()> late = {});
    static constexpr std::size_t kMostLooksAsleep = 32;
    // refusal(folder) by `refusal` (the system's when empty), asked within `limit`: a question
    // that does not answer in time refuses the folder as notAnswering. `late` as for askWithin.
    static std::optional<Refusal> refusalWithin(
        const std::filesystem::path& folder, std::chrono::milliseconds limit = kProbeLimit,
        std::function<std::optional<Refusal>(const std::filesystem::path&)> refusal = {},
        std::function<void()> late = {});

    // access(W_OK), then a real test write: an empty file made exclusively in `folder` and removed
    // at once, since access() trusts permission bits that some file systems do not honour.
    static bool canWriteFolder(const std::filesystem::path& folder);

private:
    // Waits until no look at `folder` is asleep and fewer than kMostLooksAsleep are in all, or
    // until `deadline`. True with the turn taken; otherwise `late`, when given, is kept to run
    // once the look asleep at `folder` returns.
    static bool takeLookTurn(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline,
                             std::function<void()> late);
    // Gives back the turn of a look whose question has returned, and hands over the `late` of
    // the looks that gave up waiting for it, to be run by the caller.
    static std::vector<std::function<void()>> giveLookTurnBack(const std::filesystem::path& folder);
};

template <typename Answer>
std::optional<Answer> ArchiveLocation::askWithin(const std::filesystem::path& folder, std::chrono::milliseconds limit,
                                                 std::function<Answer()> question, std::function<void()> late) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A look still asleep on this folder's disk: another would only sleep beside it.
    if (!takeLookTurn(folder, deadline, late)) return std::nullopt;
    // Shared with the asking thread, which may have gone on long before the answer comes.
    struct Exchange {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Answer> answer;
        bool given = false;
        bool waitedFor = true;
    };
    const auto exchange = std::make_shared<Exchange>();
    std::thread([exchange, folder, question = std::move(question), late = std::move(late)] {
        std::optional<Answer> answer;
        try {
            answer = question();
        } catch (...) {
            // A question that fails has no answer; the caller decides what silence means.
        }
        // The turn goes back first: what runs late may look at the folder again.
        const auto waiting = giveLookTurnBack(folder);
        bool waitedFor = false;
        {
            const std::lock_guard lock(exchange->mutex);
            exchange->answer = std::move(answer);
            exchange->given = true;
            waitedFor = exchange->waitedFor;
        }
        exchange->answered.notify_all();
        if (!waitedFor && late) late();
        for (const auto& theirs : waiting) theirs();
    }).detach();
    std::unique_lock lock(exchange->mutex);
    if (!exchange->answered.wait_until(lock, deadline, [&] { return exchange->given; })) {
        exchange->waitedFor = false;
        return std::nullopt;
    }
    return std::move(exchange->answer);
}

}  // namespace cobaltmere::app
