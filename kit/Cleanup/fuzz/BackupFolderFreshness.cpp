// A backup folder's Info.plist and Status.plist are whatever a copied or half-written backup
// left there. Any bytes must give an answer, never a crash; the same bytes the same answer; a
// newer backup only when its date lies beyond the tolerance; an undecidable folder one of the
// fixed reasons. The input is the length of Info.plist in its first two bytes, Info.plist, and
// Status.plist.
#include "Cleanup/BackupFreshness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using namespace cobaltmere::cleanup;

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

const std::string& folder() {
    static const std::string path = [] {
        char name[] = "/tmp/cobaltmere-fuzz-freshness-XXXXXX";
        if (::mkdtemp(name) == nullptr) fail("a folder for the property lists");
        return std::string(name);
    }();
    static const bool removedAtExit = std::atexit([] { std::filesystem::remove_all(folder()); }) == 0;
    (void)removedAtExit;
    return path;
}

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t infoSize = std::min<std::size_t>((std::size_t(data[0]) << 8) | data[1], size - 2);
    write(folder() + "/Info.plist", data + 2, infoSize);
    write(folder() + "/Status.plist", data + 2 + infoSize, size - 2 - infoSize);

    ImportRunSummary run;
    run.id = 1;
    run.status = ImportRunSummary::Status::completed;
    run.backupDate = dateFromSeconds(1'700'000'000.0);
    run.backupPath = folder();
    const SourceFolderFreshnessProbe probe;
    const BackupFreshness first = probe.freshness(run);
    if (!(probe.freshness(run) == first)) fail("the same folder gives the same answer");
    static const std::set<std::string> reasons = {
        "Finder is making a new backup of this iPhone",
        "the backup folder's Info.plist and Status.plist could not be read",
    };
    switch (first.kind()) {
    case BackupFreshness::Kind::current: break;
    case BackupFreshness::Kind::newerBackup:
        if (!first.newerBackupDate() || secondsSince1970(*first.newerBackupDate()) <= 1'700'000'001.0) {
            fail("a newer backup lies beyond the tolerance");
        }
        break;
    case BackupFreshness::Kind::unknown:
        if (!reasons.contains(first.reason())) fail("an undecidable folder gives a fixed reason");
        break;
    }
    return 0;
}
