/*
 * Turns an import's report into a file in the archive: the start time and run id give the name,
 * the report's JSON gives the content.
 */
#include "Importer/ImportReportFile.h"

#include "Archive/AtomicFile.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cobaltmere::importer {

std::string ImportReportFile::name(const archive::ImportReport& report) {
    // Floor goes to the earlier second even for a time before 1970, where a cast would go towards
    // zero.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(report.startedAt);
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
    const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld-%02lld-%02lldZ-run%lld", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()), static_cast<long long>(report.runID));
    return std::string(text) + ".json";
}

void ImportReportFile::write(const archive::ImportReport& report, const archive::ArchiveLayout& layout) {
    // Encoded before the file is touched, so a report that cannot be encoded leaves the folder as
    // it was.
    const std::string bytes = report.json();
    archive::writeFileAtomically(layout.imports() / name(report), bytes, 0600);
}

}  // namespace cobaltmere::importer
