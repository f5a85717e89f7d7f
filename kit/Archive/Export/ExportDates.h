#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <string>

// The date and number wordings of the exported page, in the current locale and time zone (ICU's
// defaults, as the rest of the archive's wording). Each thread keeps its own formatters. Any
// thread; never fails (an instant that is not finite gives the empty text).
namespace cobaltmere::archive::ExportDates {

// The whole date written out with hours and minutes: "Saturday, December 12, 2026 at 8:33 PM".
std::string completeDateAndTime(ArchiveDate date);
// "Dec 12, 2026, 8:33 PM".
std::string abbreviatedDateAndTime(ArchiveDate date);
// "8:33 PM".
std::string shortTime(ArchiveDate date);
// Whether both instants fall on one calendar day of the current time zone.
bool sameDay(ArchiveDate first, ArchiveDate second);
// "1,234".
std::string groupedInteger(std::int64_t value);

}  // namespace cobaltmere::archive::ExportDates
