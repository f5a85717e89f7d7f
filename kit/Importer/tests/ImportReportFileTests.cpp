/*
 * Checks how an import report becomes a file: its name comes from the start time in UTC and the
 * run id, and its content is the report's JSON. Writing replaces an existing file and leaves it
 * private, but expects the imports folder to be there already.
 */
#include "Importer/ImportReportFile.h"

#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace cobaltmere::importer {
namespace {

using archive::ImportReport;
using namespace std::chrono;

// Fixes everything except the run id and the start, the two parts that the file name is built
// from.
ImportReport reportStartingAt(std::int64_t runID, archive::Date start) {
    return ImportReport(runID, start, ImportReport::Status::completed, "1.2", 8,
                        ImportReport::Backup{.udid = "00008101-000A1B2C3D4E5F60"});
}

// sys_days counts from midnight UTC, so the result does not depend on the time zone of the machine
// running the test.
archive::Date utc(int y, unsigned m, unsigned d, int hour, int minute, int second, int micros = 0) {
    return archive::Date(sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute) + seconds(second) +
                         microseconds(micros));
}

TEST(ImportReportFile, NamesTheFileByStartAndRun) {
    // The time is written with hyphens for colons: 14:05:09 becomes 14-05-09.
    EXPECT_EQ(ImportReportFile::name(reportStartingAt(42, utc(2026, 3, 1, 14, 5, 9))), "2026-03-01T14-05-09Z-run42.json");
    // The fraction is dropped, never rounded up into the next second or year.
    EXPECT_EQ(ImportReportFile::name(reportStartingAt(7, utc(2025, 12, 31, 23, 59, 59, 600'000))),
              "2025-12-31T23-59-59Z-run7.json");
    EXPECT_EQ(ImportReportFile::name(reportStartingAt(1, utc(1999, 1, 2, 0, 0, 0))), "1999-01-02T00-00-00Z-run1.json");
}

TEST(ImportReportFile, WritesTheReportPrivatelyAndReplacesAnOlderOne) {
    testsupport::TempDirectory root;
    const archive::ArchiveLayout layout(root.path());
    std::filesystem::create_directories(layout.imports());
    ImportReport report = reportStartingAt(3, utc(2026, 1, 5, 8, 0, 0));
    const std::filesystem::path file = layout.imports() / "2026-01-05T08-00-00Z-run3.json";
    testsupport::writeFile(file, "older");
    // The older file is made readable by others, so the 0600 found later shows that its mode was
    // not carried over.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    report.counts.messagesRead = 12;
    ImportReportFile::write(report, layout);

    EXPECT_EQ(testsupport::readFile(file), report.json());
    // Decoding the file must give an equal report, so nothing set here is lost in the JSON.
    EXPECT_EQ(ImportReport::decode(testsupport::readFile(file)), report);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ImportReportFile, DoesNotCreateTheFolder) {
    testsupport::TempDirectory root;
    const archive::ArchiveLayout layout(root.path());
    // Any exception will do; what matters is that a missing folder is an error and stays missing.
    EXPECT_ANY_THROW(ImportReportFile::write(reportStartingAt(1, utc(2026, 1, 1, 0, 0, 0)), layout));
    EXPECT_FALSE(std::filesystem::exists(layout.imports()));
}

}  // namespace
}  // namespace cobaltmere::importer
