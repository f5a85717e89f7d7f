#pragma once

#include "Archive/ArchiveLayout.h"
#include "Archive/ImportReport.h"

#include <string>

namespace cobaltmere::importer {

// The JSON report of a finished iPhone-backup import as a file in the archive's "imports"
// folder, beside the copy its run's row keeps. Capture passes write none.
struct ImportReportFile {
    ImportReportFile() = delete;

    // The run's start in UTC as "yyyy-MM-ddTHH-mm-ssZ" (hyphens for colons; the fraction of
    // the second dropped, not rounded), then "-run", the run id in decimal and ".json":
    // "2026-03-01T14-05-09Z-run42.json".
    static std::string name(const archive::ImportReport& report);

    // Writes exactly the bytes of report.json() into imports/name(report), atomically and with
    // mode 0600, replacing an older file of that name. The folder must exist (the archive makes
    // it). Throws ImportReportEncodingError, or std::system_error naming the failing step; a
    // failed write leaves any older file as it was.
    static void write(const archive::ImportReport& report, const archive::ArchiveLayout& layout);
};

}  // namespace cobaltmere::importer
