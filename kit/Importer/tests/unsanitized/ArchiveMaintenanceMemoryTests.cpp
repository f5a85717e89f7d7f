// How much memory rebuilding the search index costs: seen only without the sanitizers, whose
// allocators keep freed memory aside, so resident memory says nothing there.
#include "Importer/ArchiveMaintenance.h"

#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cobaltmere::importer {
namespace {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB; -1 when absent.
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

// How far the rebuild raises the peak resident memory of a process that opens the archive
// and rebuilds its index; measured in a child so earlier tests' peaks do not count.
long peakGrowthKiB(const std::filesystem::path& root) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        long growth = -1;
        try {
            auto opened = archive::Archive::open(root, archive::Archive::Mode::readWrite, "0.0.0-test");
            // The same page cache for both sizes: the claim is about the rebuild's own memory.
            opened->connection.execute("PRAGMA cache_size = -2000");
            const long before = statusKiB("VmRSS:");
            // The child's peak starts where the parent's stood, so the high-water mark is reset.
            std::ofstream("/proc/self/clear_refs") << "5";
            ArchiveMaintenance::rebuildSearchIndex(*opened);
            growth = statusKiB("VmHWM:") - before;
        } catch (...) {
        }
        (void)!::write(pipeEnds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    long growth = -1;
    (void)!::read(pipeEnds[0], &growth, sizeof growth);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return growth;
}

TEST(ArchiveMaintenance, RebuildMemoryDoesNotGrowWithTheArchive) {
    const auto archiveWith = [](testsupport::FixtureArchive& archive, int versions) {
        const auto message = archive.addMessage({.guid = "m1", .text = u"first"});
        // Each version's text is 4,000 distinct characters: 8,000 versions are 32 MB of text.
        archive.connection().run(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
            "INSERT INTO message_version (message_id, import_id, seq, text, body_state)\n"
            "SELECT ?, ?, i, hex(randomblob(2000)), 'ok' FROM n",
            versions, message, archive.defaultImportID());
        archive.close();
    };
    testsupport::FixtureArchive small;
    archiveWith(small, 1'000);
    testsupport::FixtureArchive large;
    archiveWith(large, 8'000);
    const long smallGrowth = peakGrowthKiB(small.root());
    const long largeGrowth = peakGrowthKiB(large.root());
    ASSERT_GE(smallGrowth, 0);
    ASSERT_GE(largeGrowth, 0);
    // Holding every row would add some 35 MB for the large archive.
    EXPECT_LT(largeGrowth, smallGrowth + 16 * 1024) << smallGrowth << " KiB against " << largeGrowth << " KiB";
}
}  // namespace
}  // namespace cobaltmere::importer
