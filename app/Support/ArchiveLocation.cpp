#include "Support/ArchiveLocation.h"

#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include "Archive/ArchiveInfo.h"
#include "Logging/Log.h"
#include "SQLiteKit/UTF8.h"

#include <QByteArray>
#include <QThreadPool>

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

// Newer kernels (6.5 on) tell a file system's UUID to anyone who can open a folder on it.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace cobaltmere::app {
namespace {

const logging::Logger& storageLog() {
    static const logging::Logger log("storage");
    return log;
}

// Folders whose contents a sync client may replace with placeholders or move off the machine,
// tried in this order, relative to the home folder.
struct SyncedPlace {
    const char* relativePath;
    const char* name;
};
constexpr SyncedPlace kSyncedPlaces[] = {
    {"Library/Mobile Documents", "iCloud Drive"},
    {"Library/CloudStorage", "A cloud storage folder"},
    {"Dropbox", "Dropbox"},
    {"Nextcloud", "Nextcloud"},
    {"ownCloud", "ownCloud"},
    {"OneDrive", "OneDrive"},
    {"Google Drive", "Google Drive"},
    {"GoogleDrive", "Google Drive"},
    {"MEGA", "MEGA"},
    {"pCloudDrive", "pCloud"},
};

// Desktop file systems in a user's runtime folder ("/run/user/UID/…"): remote places mounted by
// GVfs, and the document portal's view of files shared with sandboxed programs.
struct RuntimeMount {
    const char* folder;
    const char* name;
};
constexpr RuntimeMount kRuntimeMounts[] = {
    {"gvfs", "A network or cloud folder"},
    {"doc", "A document portal folder"},
};

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& place) {
    const std::string text = path.string();
    const std::string prefix = place.string();
    if (prefix.empty()) return false;
    if (text == prefix) return true;
    const std::string withSlash = prefix.back() == '/' ? prefix : prefix + "/";
    return text.compare(0, withSlash.size(), withSlash) == 0;
}

std::filesystem::path standardisedAbsolute(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    absolute = absolute.lexically_normal();
    if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
    return absolute;
}

std::filesystem::path resolvingLinks(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return standardisedAbsolute(path);
    if (resolved.has_relative_path() && resolved.filename().empty()) resolved = resolved.parent_path();
    return resolved;
}

bool somethingIsAt(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

std::optional<std::string> syncedPlaceName(const std::filesystem::path& folder, const std::filesystem::path& home) {
    const std::filesystem::path resolved = resolvingLinks(folder);
    for (const SyncedPlace& place : kSyncedPlaces) {
        const std::filesystem::path placePath = home / place.relativePath;
        if (isWithin(resolved, placePath) || isWithin(resolved, resolvingLinks(placePath))) return place.name;
    }
    // "/run/user/<uid>/gvfs/…" of any user.
    std::vector<std::string> components;
    for (const auto& component : resolved) components.push_back(component.string());
    if (components.size() >= 5 && components[1] == "run" && components[2] == "user") {
        for (const RuntimeMount& mount : kRuntimeMounts) {
            if (components[4] == mount.folder) return mount.name;
        }
    }
    // What iCloud leaves in place of a folder it has moved off the machine.
    const std::filesystem::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    if (!name.empty() && somethingIsAt(parent / ("." + name + ".icloud"))) return "iCloud Drive";
    return std::nullopt;
}

// "\040" and the like in /proc/self/mountinfo stand for the byte of that octal value.
std::string unescapedMountPath(const std::string& text) {
    std::string result;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\\' && index + 3 < text.size()) {
            const std::string digits = text.substr(index + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                result.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                index += 3;
                continue;
            }
        }
        result.push_back(text[index]);
    }
    return result;
}

std::string systemMountInfo() {
    std::ifstream input("/proc/self/mountinfo");
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

std::vector<std::filesystem::path> systemMountPoints() {
    std::vector<std::filesystem::path> points;
    std::istringstream input(systemMountInfo());
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint;
        if (fields >> id >> parent >> numbers >> root >> mountPoint) points.emplace_back(unescapedMountPath(mountPoint));
    }
    return points;
}

// One line of /proc/self/mountinfo: the mount's device number, the folder of its file system it
// shows, where it is mounted, and what.
struct MountEntry {
    std::uint64_t id = 0;
    std::string deviceNumber;
    std::filesystem::path root;
    std::filesystem::path mountPoint;
    std::string type;
    std::string source;
};

// The mount in `mountInfo` that holds `folder` (absolute, links resolved): the deepest mount
// point above it, the last mounted of those on one point, as the kernel shows it.
std::optional<MountEntry> mountHolding(const std::string& mountInfo, const std::filesystem::path& folder) {
    std::istringstream input(mountInfo);
    std::optional<MountEntry> holder;
    std::string line;
    while (std::getline(input, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string id, parent, root, mountPoint, field;
        if (!(fields >> id >> parent >> entry.deviceNumber >> root >> mountPoint)) continue;
        entry.id = std::strtoull(id.c_str(), nullptr, 10);
        // Optional fields end at a lone "-".
        while (fields >> field && field != "-") {
        }
        if (!(fields >> entry.type >> entry.source)) continue;
        entry.root = unescapedMountPath(root);
        entry.mountPoint = unescapedMountPath(mountPoint);
        entry.source = unescapedMountPath(entry.source);
        if (!isWithin(folder, entry.mountPoint)) continue;
        if (!holder || entry.mountPoint.native().size() >= holder->mountPoint.native().size()) holder = std::move(entry);
    }
    return holder;
}

// File systems whose inode numbers are made up at each mount.
bool inodesAreMadeUp(const std::string& type) {
    return type == "vfat" || type == "msdos" || type == "exfat" || type == "fuse.exfat" || type == "fuseblk.exfat";
}

// File systems whose statfs f_fsid the kernel derives from their UUID.
bool fileSystemIDIsItsUUIDs(const std::string& type) {
    return type == "ext2" || type == "ext3" || type == "ext4" || type == "btrfs";
}

// What a file system is, as far as its identity goes.
enum class FileSystemKind { disk, share, mountedAnew };

// Network shares, by the type mountinfo names: the kernel numbers each anew at every mount, and
// nothing on this machine names the share itself.
constexpr std::string_view kShareTypes[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs", "ncpfs", "coda", "lustre",
    "virtiofs", "vboxsf", "vmhgfs", "davfs", "orangefs", "beegfs", "gpfs", "fuse.sshfs", "fuse.rclone",
    "fuse.s3fs", "fuse.glusterfs", "fuse.ceph-fuse", "fuse.gvfsd-fuse", "fuse.gcsfuse", "fuse.curlftpfs",
    "fuse.smbnetfs", "fuse.vmhgfs-fuse", "fuse.davfs2", "fuse.juicefs", "fuse.goofys",
};

// statfs f_type values that say what a file system is where mountinfo does not.
struct KnownMagic {
    std::int64_t magic;
    const char* type;
    FileSystemKind kind;
};
constexpr KnownMagic kKnownMagic[] = {
    {0x6969, "nfs", FileSystemKind::share},           {0x517B, "smbfs", FileSystemKind::share},
    {0xFF534D42, "cifs", FileSystemKind::share},      {0xFE534D42, "smb3", FileSystemKind::share},
    {0x01021997, "9p", FileSystemKind::share},        {0x00C36400, "ceph", FileSystemKind::share},
    {0x5346414F, "afs", FileSystemKind::share},       {0x6B414653, "afs", FileSystemKind::share},
    {0x73757245, "coda", FileSystemKind::share},      {0x564C, "ncpfs", FileSystemKind::share},
    {0x65735546, "fuse", FileSystemKind::mountedAnew}, {0x794C7630, "overlay", FileSystemKind::mountedAnew},
};

// What the file system of type `type` (from mountinfo, empty when unknown) with statfs magic
// `magic`, mounted from `source`, is. A FUSE file system serves whatever its program makes up,
// whatever it names as its source; one on a block device of the kernel's own ("fuseblk") is a
// disk.
FileSystemKind kindOf(const std::string& type, std::int64_t magic, const std::string& source) {
    if (std::find(std::begin(kShareTypes), std::end(kShareTypes), type) != std::end(kShareTypes)) {
        return FileSystemKind::share;
    }
    if (type == "fuse" || type.starts_with("fuse.") || type == "overlay") return FileSystemKind::mountedAnew;
    for (const KnownMagic& known : kKnownMagic) {
        if (known.magic != magic) continue;
        if (known.kind == FileSystemKind::mountedAnew && known.type == std::string_view("fuse") &&
            type.starts_with("fuseblk")) {
            break;
        }
        return known.kind;
    }
    return !type.empty() && !source.starts_with("/dev/") ? FileSystemKind::mountedAnew : FileSystemKind::disk;
}

// The type to name a file system by that mountinfo did not name.
std::string typeOfMagic(std::int64_t magic) {
    for (const KnownMagic& known : kKnownMagic) {
        if (known.magic == magic) return known.type;
    }
    return "unknown";
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A UUID that tells nothing: none, or all zeros (blkid's and the kernel's forms alike).
bool isNilUUID(const std::string& uuid) {
    return std::all_of(uuid.begin(), uuid.end(), [](char c) { return c == '0' || c == '-'; });
}

// Whether the file system `uuid` on the folder's device `device` (a block device's number, or
// the kernel's own number for a file system of several devices) is reported by another disk
// too: two devices with one UUID and one sub-UUID (a block copy; the devices of one btrfs have
// sub-UUIDs of their own), or another device than the folder's own.
bool isReportedTwice(const std::string& uuid, std::uint64_t device, const std::vector<ArchivePlace::Disk>& disks) {
    std::vector<const ArchivePlace::Disk*> reporting;
    for (const ArchivePlace::Disk& disk : disks) {
        if (lowerCase(disk.uuid) == uuid) reporting.push_back(&disk);
    }
    for (std::size_t first = 0; first < reporting.size(); ++first) {
        for (std::size_t second = first + 1; second < reporting.size(); ++second) {
            if (reporting[first]->device != reporting[second]->device &&
                lowerCase(reporting[first]->subUUID) == lowerCase(reporting[second]->subUUID)) {
                return true;
            }
        }
    }
    if (major(static_cast<dev_t>(device)) == 0) return false;
    return std::any_of(reporting.begin(), reporting.end(),
                       [&](const ArchivePlace::Disk* disk) { return disk->device != device; });
}

// The UUID of the file system that holds `folder` as the kernel keeps it, in the form blkid
// writes it; nullopt where the kernel does not say.
std::optional<std::string> kernelUUID(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    fsuuid2 answer{};
    const bool told = ::ioctl(descriptor, FS_IOC_GETFSUUID, &answer) == 0 && answer.len == 16;
    ::close(descriptor);
    if (!told) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text.push_back('-');
        text.push_back(kDigits[answer.uuid[index] >> 4]);
        text.push_back(kDigits[answer.uuid[index] & 0xF]);
    }
    return text;
}

// What udev recorded of the block device numbered `device` ("ID_FS_UUID", say): readable by
// anyone. nullopt without a record; empty text when the record has no such value.
std::optional<std::string> udevValue(dev_t device, const std::string& key) {
    std::ifstream record("/run/udev/data/b" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    if (!record) return std::nullopt;
    const std::string prefix = "E:" + key + "=";
    std::string line;
    while (std::getline(record, line)) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::string();
}

// The UUID and sub-UUID libblkid reads from the block device at `device` (which needs read
// access to it): empty texts when it has none, nullopt when it could not be read.
std::optional<std::pair<std::string, std::string>> probedUUIDs(const std::filesystem::path& device) {
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr) return std::nullopt;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    std::optional<std::pair<std::string, std::string>> found;
    const int answer = blkid_do_safeprobe(probe);
    if (answer == 0 || answer == 1) {
        found.emplace();
        const char* value = nullptr;
        if (answer == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr) {
            found->first = value;
        }
        value = nullptr;
        if (answer == 0 && blkid_probe_lookup_value(probe, "UUID_SUB", &value, nullptr) == 0 && value != nullptr) {
            found->second = value;
        }
    }
    blkid_free_probe(probe);
    return found;
}

// The UUID and sub-UUID of the file system on the block device `path` numbered `device`: udev's
// where udev keeps a record, else libblkid's.
std::optional<std::pair<std::string, std::string>> diskUUIDs(const std::filesystem::path& path, dev_t device) {
    if (const auto uuid = udevValue(device, "ID_FS_UUID")) {
        return std::pair{*uuid, udevValue(device, "ID_FS_UUID_SUB").value_or(std::string())};
    }
    return probedUUIDs(path);
}

std::optional<std::string> systemUUID(const std::filesystem::path& folder, const std::filesystem::path& device) {
    if (auto uuid = kernelUUID(folder)) return uuid;
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
    const auto uuids = diskUUIDs(device, status.st_rdev);
    return uuids ? std::optional(uuids->first) : std::nullopt;
}

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream input(file);
    std::string line;
    std::getline(input, line);
    return line;
}

// The block devices of /sys/class/block that could hold a file system of their own: not one
// that others are made of (it has holders), not a disk split into partitions, not an empty one
// (a loop device without a file).
std::vector<ArchivePlace::Disk> systemDisks() {
    std::vector<ArchivePlace::Disk> disks;
    const std::filesystem::path blocks = "/sys/class/block";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(blocks, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const std::filesystem::path folder = blocks / name;
        std::error_code ignored;
        if (!std::filesystem::is_empty(folder / "holders", ignored) && !ignored) continue;
        if (firstLine(folder / "size") == "0") continue;
        bool split = false;
        for (std::filesystem::directory_iterator part(folder, ignored), last; !ignored && part != last;
             part.increment(ignored)) {
            std::error_code missing;
            if (std::filesystem::exists(part->path() / "partition", missing)) split = true;
        }
        if (split) continue;
        unsigned deviceMajor = 0;
        unsigned deviceMinor = 0;
        if (std::sscanf(firstLine(folder / "dev").c_str(), "%u:%u", &deviceMajor, &deviceMinor) != 2) continue;
        const dev_t device = makedev(deviceMajor, deviceMinor);
        // "cciss!c0d0" is "/dev/cciss/c0d0".
        std::string node = name;
        std::replace(node.begin(), node.end(), '!', '/');
        const auto uuids = diskUUIDs("/dev/" + node, device);
        if (!uuids || uuids->first.empty()) continue;
        disks.push_back({static_cast<std::uint64_t>(device), uuids->first, uuids->second});
    }
    return disks;
}

std::string systemBootID() { return firstLine("/proc/sys/kernel/random/boot_id"); }

std::optional<ArchivePlace::Folder> systemFolder(const std::filesystem::path& folder) {
    std::error_code error;
    ArchivePlace::Folder found;
    found.resolved = std::filesystem::canonical(folder, error);
    if (error) return std::nullopt;
    struct stat status {};
    if (::stat(found.resolved.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    found.device = static_cast<std::uint64_t>(status.st_dev);
    found.inode = static_cast<std::uint64_t>(status.st_ino);
    struct statx extended {};
    if (::statx(AT_FDCWD, found.resolved.c_str(), 0, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME)) {
        found.born = static_cast<std::int64_t>(extended.stx_btime.tv_sec) * 1'000'000'000 + extended.stx_btime.tv_nsec;
    }
    struct statfs system {};
    if (::statfs(found.resolved.c_str(), &system) == 0) {
        found.magic = static_cast<std::int64_t>(system.f_type);
        static_assert(sizeof found.fsid == sizeof system.f_fsid);
        std::memcpy(found.fsid, &system.f_fsid, sizeof found.fsid);
    }
    return found;
}

bool isEmptyFolder(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error) && !error;
}

// Whether `folder`, below a removable-disk root, stands for a disk that is not there. A folder on
// a file system mounted at the root or below it is on its disk. Anything else lies on the disk
// that holds the root (usually the system disk): an existing folder there is a plain folder and
// is not refused; a missing one is refused when what is left of its path is the root itself, an
// empty folder (the mount point of a disk that is gone), or a folder that holds mount points
// (a desktop's per-user folder of removable disks), since a new archive made there would land
// on the system disk in place of the owner's.
bool isOnMissingVolume(const std::filesystem::path& folder, const ArchiveLocation::Environment& environment) {
    for (const std::filesystem::path& root : environment.removableRoots) {
        if (folder == root || !isWithin(folder, root)) continue;
        const std::vector<std::filesystem::path> mounts = environment.mountPoints ? environment.mountPoints()
                                                                                  : std::vector<std::filesystem::path>{};
        std::optional<std::filesystem::path> holder;
        for (const std::filesystem::path& mount : mounts) {
            if (isWithin(folder, mount) && (!holder || mount.native().size() > holder->native().size())) holder = mount;
        }
        if (holder && isWithin(*holder, root)) return false;
        if (somethingIsAt(folder)) return false;
        std::filesystem::path existing = folder.parent_path();
        while (existing != root && existing.has_relative_path() && !somethingIsAt(existing)) {
            existing = existing.parent_path();
        }
        if (existing == root || isEmptyFolder(existing)) return true;
        return std::any_of(mounts.begin(), mounts.end(), [&](const std::filesystem::path& mount) {
            return mount != existing && isWithin(mount, existing);
        });
    }
    return false;
}

}  // namespace

ArchivePlace::Machine ArchivePlace::Machine::system() {
    return Machine{systemFolder, systemMountInfo, systemUUID, systemDisks, systemBootID};
}

std::optional<ArchivePlace> ArchivePlace::of(const std::filesystem::path& folder) { return of(folder, Machine::system()); }

std::optional<ArchivePlace> ArchivePlace::of(const std::filesystem::path& folder, const Machine& machine) {
    try {
        const auto found = machine.folder(folder);
        if (!found) return std::nullopt;
        const std::filesystem::path& resolved = found->resolved;
        const dev_t device = static_cast<dev_t>(found->device);
        ArchivePlace place;
        const auto mount = mountHolding(machine.mountInfo(), resolved);
        const std::string deviceNumber = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        // A mount over the folder's own (a disk mounted at a folder of another) is not its
        // file system; the kernel's number says which is (a btrfs subvolume has a number of its own).
        const bool onThatMount = mount && (mount->deviceNumber == deviceNumber || mount->type == "btrfs");
        const std::string type = onThatMount ? mount->type : std::string();
        const FileSystemKind kind = kindOf(type, found->magic, onThatMount ? mount->source : std::string());
        bool told = false;
        if (kind != FileSystemKind::disk) {
            // Known anew at each mount: its device number, the only name the kernel gives it,
            // tells nothing across mounts.
            place.fileSystem = (kind == FileSystemKind::share ? "share:" : "mount:") +
                               (type.empty() ? typeOfMagic(found->magic) : type);
        } else if (onThatMount && mount->source.starts_with("/dev/")) {
            const auto uuid = machine.uuid(resolved, mount->source);
            if (uuid && isNilUUID(*uuid)) {
                place.fileSystem = "nil-uuid";
            } else if (uuid && isReportedTwice(lowerCase(*uuid), found->device, machine.disks ? machine.disks()
                                                                                             : std::vector<Disk>())) {
                place.fileSystem = "shared-uuid:" + lowerCase(*uuid);
            } else if (uuid) {
                place.fileSystem = "uuid:" + lowerCase(*uuid);
            }
            // A disk whose UUID this user cannot read has no such identity: never guessed.
            told = place.fileSystem.empty() || place.fileSystem.starts_with("uuid:");
        }
        // Where the kernel derives the file system's id from its UUID, that id is the UUID's, and
        // readable by anyone (a btrfs mixes in its subvolume, which tells those apart too). One of
        // a UUID that tells nothing tells nothing either.
        if (told && fileSystemIDIsItsUUIDs(type) && found->magic != 0) {
            if (found->fsid[0] == 0 && found->fsid[1] == 0) {
                if (place.fileSystem.empty()) place.fileSystem = "nil-uuid";
            } else {
                place.fileSystemID =
                    type + ":" + std::to_string(found->fsid[0]) + "-" + std::to_string(found->fsid[1]);
            }
        }
        if (onThatMount && machine.bootID) {
            place.boot = machine.bootID();
            place.mount = mount->id;
            place.device = found->device;
        }
        if (onThatMount && inodesAreMadeUp(type)) {
            place.inside = (mount->root / resolved.lexically_relative(mount->mountPoint)).lexically_normal().string();
            if (place.inside.size() > 1 && place.inside.back() == '/') place.inside.pop_back();
        } else {
            place.inode = found->inode;
            place.born = found->born;
        }
        return place;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

nlohmann::json ArchivePlace::toJSON() const {
    nlohmann::json value{{"fileSystem", fileSystem}, {"inode", inode}};
    if (!fileSystemID.empty()) value["fileSystemID"] = fileSystemID;
    if (born != 0) value["born"] = born;
    if (!boot.empty() && mount != 0) {
        value["boot"] = boot;
        value["mount"] = mount;
        value["device"] = device;
    }
    if (!inside.empty()) {
        if (sqlitekit::isValidUTF8(inside)) {
            value["inside"] = inside;
        } else {
            value["insideBytes"] =
                QByteArray(inside.data(), static_cast<qsizetype>(inside.size())).toBase64().toStdString();
        }
    }
    return value;
}

std::optional<ArchivePlace> ArchivePlace::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    ArchivePlace place;
    const auto system = value.find("fileSystem");
    if (system == value.end() || !system->is_string()) return std::nullopt;
    place.fileSystem = system->get<std::string>();
    if (const auto id = value.find("fileSystemID"); id != value.end() && id->is_string()) {
        place.fileSystemID = id->get<std::string>();
    }
    const auto inode = value.find("inode");
    if (inode != value.end() && inode->is_number_unsigned()) place.inode = inode->get<std::uint64_t>();
    if (const auto born = value.find("born"); born != value.end() && born->is_number_integer()) {
        place.born = born->get<std::int64_t>();
    }
    const auto boot = value.find("boot");
    const auto mount = value.find("mount");
    const auto device = value.find("device");
    if (boot != value.end() && boot->is_string() && mount != value.end() && mount->is_number_unsigned() &&
        device != value.end() && device->is_number_unsigned()) {
        place.boot = boot->get<std::string>();
        place.mount = mount->get<std::uint64_t>();
        place.device = device->get<std::uint64_t>();
    }
    if (const auto bytes = value.find("insideBytes"); bytes != value.end() && bytes->is_string()) {
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(bytes->get<std::string>()),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        place.inside = decoded.decoded.toStdString();
    } else if (const auto inside = value.find("inside"); inside != value.end() && inside->is_string()) {
        place.inside = inside->get<std::string>();
    }
    return place;
}

std::optional<FolderBookmark> FolderBookmark::of(const std::filesystem::path& folder) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    if (error) return std::nullopt;
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return FolderBookmark{resolved, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                          ArchivePlace::of(resolved)};
}

nlohmann::json FolderBookmark::toJSON() const {
    const std::string& bytes = path.native();
    nlohmann::json value{{"device", device}, {"inode", inode}};
    if (sqlitekit::isValidUTF8(bytes)) {
        value["path"] = bytes;
    } else {
        value["path"] = sqlitekit::repairUTF8(bytes);
        value[kPathBytesKey] = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
    }
    if (place) value[ArchiveLocation::kPlaceKey] = place->toJSON();
    return value;
}

std::optional<FolderBookmark> FolderBookmark::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    FolderBookmark bookmark;
    if (const auto bytes = value.find(kPathBytesKey); bytes != value.end()) {
        // The exact bytes win over the shown form, which may have lost some.
        if (!bytes->is_string()) return std::nullopt;
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(bytes->get<std::string>()),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.contains('\0')) return std::nullopt;
        bookmark.path = decoded.decoded.toStdString();
    } else {
        const auto path = value.find("path");
        if (path == value.end() || !path->is_string()) return std::nullopt;
        bookmark.path = path->get<std::string>();
    }
    if (bookmark.path.empty() || !bookmark.path.is_absolute()) return std::nullopt;
    const auto device = value.find("device");
    if (device != value.end() && device->is_number_unsigned()) bookmark.device = device->get<std::uint64_t>();
    const auto inode = value.find("inode");
    if (inode != value.end() && inode->is_number_unsigned()) bookmark.inode = inode->get<std::uint64_t>();
    if (const auto place = value.find(ArchiveLocation::kPlaceKey); place != value.end()) {
        bookmark.place = ArchivePlace::fromJSON(*place);
    }
    return bookmark;
}

std::string ArchiveLocation::Refusal::description() const {
    switch (kind_) {
    case Kind::syncedFolder:
        return placeName_ + " can move files off this Mac and leave placeholders behind, and an attachment that is "
                            "only a placeholder cannot be verified. Choose a folder on this Mac or on an external drive.";
    case Kind::notWritable:
        return "Cobaltmere cannot write to that folder. Choose one you own.";
    case Kind::volumeNotMounted:
        return "The disk that holds this folder is not connected.";
    case Kind::notAnswering:
        return "The disk that holds this folder is not answering. Check that it is connected and working, then try "
               "again.";
    }
    return {};
}

ArchiveLocation::Environment ArchiveLocation::Environment::system() {
    Environment environment;
    environment.home = CobaltmereStorage::homeFolder();
    environment.mountPoints = systemMountPoints;
    environment.canWrite = canWriteFolder;
    return environment;
}

std::optional<std::filesystem::path> ArchiveLocation::chosenRoot(const SettingsStore& defaults) {
    const auto stored = defaults.object(kBookmarkKey);
    if (!stored) return std::nullopt;
    const auto bookmark = FolderBookmark::fromJSON(*stored);
    if (!bookmark) return std::nullopt;
    // Only a notice depends on the folder, so it is looked at on a worker: the launch asks this
    // on the GUI thread, and a disk that hangs would hold it for as long as the disk does.
    waitingPool().start([bookmark = *bookmark] {
        const auto now = FolderBookmark::of(bookmark.path);
        if (!now) {
            storageLog().notice("the chosen archive location is not reachable right now");
        } else if (bookmark.inode != 0 && (now->device != bookmark.device || now->inode != bookmark.inode)) {
            storageLog().notice("the chosen archive location now holds a different folder than the one chosen");
        }
    });
    return bookmark->path;
}

std::optional<ArchiveLocation::Expected> ArchiveLocation::expectedAt(const SettingsStore& defaults,
                                                                    const std::filesystem::path& root) {
    const auto stored = defaults.object(kBookmarkKey);
    if (!stored) return std::nullopt;
    auto bookmark = FolderBookmark::fromJSON(*stored);
    if (!bookmark || bookmark->path != root) return std::nullopt;
    Expected expected{std::move(*bookmark), {}};
    if (const auto id = stored->find(kArchiveIDKey); id != stored->end() && id->is_string()) {
        expected.archiveID = id->get<std::string>();
    }
    return expected;
}

void ArchiveLocation::rememberArchiveID(SettingsStore& defaults, const std::filesystem::path& root,
                                        const std::string& archiveID, const std::optional<ArchivePlace>& place) {
    auto stored = defaults.object(kBookmarkKey);
    if (!stored) return;
    const auto bookmark = FolderBookmark::fromJSON(*stored);
    if (!bookmark || bookmark->path != root) return;
    bool changed = false;
    const auto known = stored->find(kArchiveIDKey);
    if (!archiveID.empty() && !(known != stored->end() && known->is_string() && known->get<std::string>() == archiveID)) {
        (*stored)[kArchiveIDKey] = archiveID;
        changed = true;
    }
    // A bookmark of an earlier version learns its place at the first open by this one.
    if (place && !place->fileSystem.empty() && !bookmark->place) {
        (*stored)[kPlaceKey] = place->toJSON();
        changed = true;
    }
    if (changed) defaults.set(kBookmarkKey, *stored);
}

std::optional<std::string> ArchiveLocation::archiveIDAt(const std::filesystem::path& root) {
    try {
        return archive::ArchiveInfo::read(root / "ARCHIVE_INFO.json").archiveID.text();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool ArchiveLocation::isAway(const std::filesystem::path& root, const Expected& expected) {
    try {
        const auto now = FolderBookmark::of(root);
        if (!now) return true;
        const FolderBookmark& chosen = expected.folder;
        if (chosen.inode == 0 || (now->device == chosen.device && now->inode == chosen.inode)) return false;
        // Another folder has taken the chosen one's place: it stands for the archive only when
        // the archive is in it.
        if (!expected.archiveID.empty()) return archiveIDAt(root) != expected.archiveID;
        return !somethingIsAt(root / "archive.sqlite") && !somethingIsAt(root / "ARCHIVE_INFO.json");
    } catch (const std::exception&) {
        return true;
    }
}

ArchiveLocation::Absence ArchiveLocation::absence(const std::filesystem::path& root, const Expected& expected) {
    try {
        std::error_code error;
        if (std::filesystem::is_directory(root, error)) {
            if (somethingIsAt(root / "archive.sqlite") && !somethingIsAt(root / "ARCHIVE_INFO.json")) {
                return Absence::identityMissing;
            }
            return Absence::diskNotConnected;
        }
        // The folder is gone: its disk is still there when the nearest folder left of its path
        // lies on the disk the chosen folder was on.
        if (expected.folder.device == 0) return Absence::diskNotConnected;
        for (std::filesystem::path folder = root.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            if (const auto there = FolderBookmark::of(folder)) {
                return there->device == expected.folder.device ? Absence::folderMissing : Absence::diskNotConnected;
            }
            if (folder == folder.root_path()) break;
        }
    } catch (const std::exception&) {
    }
    return Absence::diskNotConnected;
}

namespace {

// Why a place tells nothing by itself; nullopt for one that has a lasting identity, or whose
// identity could not be read.
std::optional<ArchiveLocation::Untold> untoldOf(const ArchivePlace& place) {
    using Untold = ArchiveLocation::Untold;
    const std::string& fileSystem = place.fileSystem;
    if (fileSystem.starts_with("share:")) return Untold::share;
    if (fileSystem.starts_with("mount:") || fileSystem.starts_with("kernel:")) return Untold::mountedAnew;
    if (fileSystem == "nil-uuid") return Untold::noIdentity;
    if (fileSystem.starts_with("shared-uuid:")) return Untold::sharedIdentity;
    if (!fileSystem.empty() && !fileSystem.starts_with("uuid:")) return Untold::identityUnread;
    return std::nullopt;
}

// What two places read in one boot on one mount (its id and device number alike) tell of a file
// system without a lasting identity: the same folder, which has not left its mount; on a disk,
// another folder of it (a copy, or one made anew at the inode) is another; a share's or a FUSE
// program's inodes may be made up anew while mounted, so there nothing else is told. A mount id
// taken again after an unmount tells only where all the rest matches too, which nothing on the
// machine tells from the same folder. nullopt across mounts or boots.
std::optional<ArchiveLocation::PlaceMatch> withinOneMount(const ArchivePlace& madeFor, const ArchivePlace& here,
                                                          bool onADisk) {
    const bool oneMount = !madeFor.boot.empty() && madeFor.boot == here.boot && madeFor.mount != 0 &&
                          madeFor.mount == here.mount && madeFor.device == here.device;
    if (!oneMount || madeFor.inode == 0 || here.inode == 0) return std::nullopt;
    if (madeFor.inode == here.inode && madeFor.born == here.born) return ArchiveLocation::PlaceMatch::same;
    if (onADisk) return ArchiveLocation::PlaceMatch::other;
    return std::nullopt;
}

// The answer to isPlaceOf, and why where it is unknown.
std::pair<ArchiveLocation::PlaceMatch, std::optional<ArchiveLocation::Untold>> placeAnswer(const ArchivePlace& madeFor,
                                                                                         const ArchivePlace& here) {
    using Match = ArchiveLocation::PlaceMatch;
    using Untold = ArchiveLocation::Untold;
    // What has no lasting identity is still told within its mount; a UUID two disks report is
    // said so whatever the mount.
    const auto untoldHere = untoldOf(here);
    const auto untoldThen = untoldOf(madeFor);
    if (untoldHere || untoldThen) {
        const auto isOfADisk = [](std::optional<Untold> why) {
            return !why || why == Untold::noIdentity || why == Untold::identityUnread;
        };
        const bool shared = untoldHere == Untold::sharedIdentity || untoldThen == Untold::sharedIdentity;
        const auto told = withinOneMount(madeFor, here, isOfADisk(untoldHere) && isOfADisk(untoldThen));
        if (!shared && told) return {*told, std::nullopt};
        return {Match::unknown, untoldHere ? untoldHere : untoldThen};
    }
    // The same folder on its file system, by what survives its remounts. A folder of the same
    // inode born at another time was made anew: a copy (in a folder that took the inode of a
    // deleted one, or on a disk made alike).
    const bool sameFolder = madeFor.inode != 0 || here.inode != 0 ? madeFor.inode == here.inode
                                                                  : madeFor.inside == here.inside;
    const bool bornApart = madeFor.born != 0 && here.born != 0 && madeFor.born != here.born;
    if (sameFolder && bornApart) return {Match::other, std::nullopt};
    const bool bothUUIDs = madeFor.fileSystem.starts_with("uuid:") && here.fileSystem.starts_with("uuid:");
    const bool bothIDs = !madeFor.fileSystemID.empty() && !here.fileSystemID.empty();
    bool sameFileSystem = false;
    if (bothUUIDs) {
        // One UUID, two ids: two btrfs subvolumes, never one folder.
        if (madeFor.fileSystem == here.fileSystem && bothIDs && madeFor.fileSystemID != here.fileSystemID) {
            return {Match::other, std::nullopt};
        }
        sameFileSystem = madeFor.fileSystem == here.fileSystem;
    } else if (bothIDs) {
        sameFileSystem = madeFor.fileSystemID == here.fileSystemID;
    } else {
        if (const auto told = withinOneMount(madeFor, here, true)) return {*told, std::nullopt};
        return {Match::unknown, Untold::identityUnread};
    }
    if (sameFileSystem) return {sameFolder ? Match::same : Match::other, std::nullopt};
    // Another identity for the same folder is the archive's own disk with a new UUID as much
    // as a disk made alike that holds a copy.
    if (sameFolder) return {Match::unknown, Untold::changedIdentity};
    return {Match::other, std::nullopt};
}

}  // namespace

ArchiveLocation::PlaceMatch ArchiveLocation::isPlaceOf(const ArchivePlace& madeFor, const ArchivePlace& here) {
    return placeAnswer(madeFor, here).first;
}

std::optional<ArchiveLocation::Untold> ArchiveLocation::untold(const ArchivePlace& madeFor, const ArchivePlace& here) {
    return placeAnswer(madeFor, here).second;
}

std::string ArchiveLocation::untoldText(Untold why) {
    switch (why) {
    case Untold::identityUnread:
        return "Cobaltmere cannot read which disk this folder is on, so it cannot tell whether this folder is the "
               "archive.";
    case Untold::share:
        return "This folder is on a network share, which is known anew each time it is connected, so Cobaltmere "
               "cannot tell whether this folder is the archive.";
    case Untold::mountedAnew:
        return "This folder is on a file system that is known anew each time it is mounted, so Cobaltmere cannot "
               "tell whether this folder is the archive.";
    case Untold::noIdentity:
        return "The disk that holds this folder has no identity of its own, so Cobaltmere cannot tell whether this "
               "folder is the archive.";
    case Untold::sharedIdentity:
        return "Two connected disks report the same identity, so Cobaltmere cannot tell which one holds the archive.";
    case Untold::changedIdentity:
        return "The disk that holds this folder reports another identity than the archive's disk did, so Cobaltmere "
               "cannot tell whether this folder is the archive or a copy of it.";
    }
    return {};
}

ArchiveLocation::PlaceMatch ArchiveLocation::isPlaceOf(const ArchivePlace& madeFor, const std::filesystem::path& folder) {
    const auto here = ArchivePlace::of(folder);
    return here ? isPlaceOf(madeFor, *here) : PlaceMatch::unknown;
}

void ArchiveLocation::storeChosenRoot(SettingsStore& defaults, const std::filesystem::path& root) {
    const auto bookmark = FolderBookmark::of(root);
    if (!bookmark) throw std::invalid_argument("the chosen archive folder does not exist");
    storeChosenRoot(defaults, *bookmark);
}

void ArchiveLocation::storeChosenRoot(SettingsStore& defaults, const FolderBookmark& root) {
    defaults.set(kBookmarkKey, root.toJSON());
}

std::filesystem::path ArchiveLocation::rootForPicked(const std::filesystem::path& picked) {
    if (somethingIsAt(picked / "archive.sqlite") || somethingIsAt(picked / "ARCHIVE_INFO.json")) return picked;
    return picked / kArchiveFolderName;
}

std::optional<ArchiveLocation::Refusal> ArchiveLocation::refusal(const std::filesystem::path& folder) {
    return refusal(folder, Environment::system());
}

std::optional<ArchiveLocation::Refusal> ArchiveLocation::refusal(const std::filesystem::path& folder,
                                                                 const Environment& environment) {
    try {
        if (auto place = syncedPlaceName(folder, environment.home)) return Refusal::syncedFolder(*place);
        const std::filesystem::path standard = standardisedAbsolute(folder);
        if (isOnMissingVolume(standard, environment)) return Refusal::volumeNotMounted();
        std::filesystem::path existing = standard;
        while (!somethingIsAt(existing) && existing.has_relative_path()) existing = existing.parent_path();
        if (environment.canWrite && environment.canWrite(existing)) return std::nullopt;
        return Refusal::notWritable();
    } catch (const std::exception&) {
        // Only allocation can fail above; a folder that cannot even be looked at is not usable.
        return Refusal::notWritable();
    }
}

namespace {

// The looks asleep on a disk, by the folder each asked about, shared by every thread that looks.
struct AsleepLooks {
    std::mutex mutex;
    std::condition_variable turnGiven;
    // Each folder with a look running, and the `late` of the looks that gave up waiting for it.
    std::map<std::filesystem::path, std::vector<std::function<void()>>> running;
};

AsleepLooks& asleepLooks() {
    // Never destroyed: a look may still be asleep when the process ends.
    static auto* looks = new AsleepLooks;
    return *looks;
}

// "/mnt/share/" and "/mnt/share" are one folder.
std::filesystem::path lookKey(const std::filesystem::path& folder) {
    std::filesystem::path key = folder.lexically_normal();
    if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    return key;
}

}  // namespace

bool ArchiveLocation::takeLookTurn(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline,
                                   std::function<void()> late) {
    AsleepLooks& looks = asleepLooks();
    const std::filesystem::path key = lookKey(folder);
    std::unique_lock lock(looks.mutex);
    const auto free = [&] { return !looks.running.contains(key) && looks.running.size() < kMostLooksAsleep; };
    if (looks.turnGiven.wait_until(lock, deadline, free)) {
        looks.running.emplace(key, std::vector<std::function<void()>>());
        return true;
    }
    if (const auto asleep = looks.running.find(key); asleep != looks.running.end()) {
        if (late) asleep->second.push_back(std::move(late));
    } else {
        storageLog().error("{} looks at folders are asleep on disks that do not answer; no other is asked",
                           {logging::publicArgument(std::to_string(looks.running.size()))});
    }
    return false;
}

std::vector<std::function<void()>> ArchiveLocation::giveLookTurnBack(const std::filesystem::path& folder) {
    AsleepLooks& looks = asleepLooks();
    std::vector<std::function<void()>> waiting;
    {
        const std::lock_guard lock(looks.mutex);
        if (const auto running = looks.running.find(lookKey(folder)); running != looks.running.end()) {
            waiting = std::move(running->second);
            looks.running.erase(running);
        }
    }
    looks.turnGiven.notify_all();
    return waiting;
}

std::optional<ArchiveLocation::Refusal> ArchiveLocation::refusalWithin(
    const std::filesystem::path& folder, std::chrono::milliseconds limit,
    std::function<std::optional<Refusal>(const std::filesystem::path&)> refusal, std::function<void()> late) {
    if (!refusal) refusal = [](const std::filesystem::path& asked) { return ArchiveLocation::refusal(asked); };
    auto answer = askWithin<std::optional<Refusal>>(
        folder, limit, [folder, refusal = std::move(refusal)] { return refusal(folder); }, std::move(late));
    if (!answer) {
        storageLog().error("the disk that holds a folder of the archive's did not answer within {} ms",
                           {logging::publicArgument(std::to_string(limit.count()))});
        return Refusal::notAnswering();
    }
    return *answer;
}

bool ArchiveLocation::canWriteFolder(const std::filesystem::path& folder) {
    if (::access(folder.c_str(), W_OK) != 0) return false;
    // An unnamed file leaves nothing behind even if the process dies here.
    int descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        ::close(descriptor);
        return true;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC || errno == EDQUOT) return false;
    // The file system cannot make unnamed files: make a named one and remove it at once.
    std::random_device random;
    const std::filesystem::path probe =
        folder / (".cobaltmere-write-check-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    descriptor = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0) return false;
    ::close(descriptor);
    ::unlink(probe.c_str());
    return true;
}

}  // namespace cobaltmere::app
