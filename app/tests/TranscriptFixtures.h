#pragma once

#include "Archive/Reader/MessageModels.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Small builders shared by the transcript's tests: messages made field by field, and ICU's
// locale and time zone pinned for one test.
namespace cobaltmere::app::testing {

inline archive::ArchiveDate at(double seconds) { return archive::archiveDate(seconds); }

// 2024-03-04 10:00:00 UTC, a Monday.
inline constexpr double kMondayTen = 1709546400;

// A received text message of `sender` (none when 0), or the owner's when `fromMe`.
inline archive::TranscriptMessage textMessage(std::int64_t id, double date, std::int64_t sender = 7,
                                              bool fromMe = false, std::u16string text = u"hello") {
    archive::TranscriptMessage::Fields fields;
    fields.id = id;
    fields.date = at(date);
    fields.isFromMe = fromMe;
    if (!fromMe && sender != 0)
        fields.sender = archive::Participant{.handleID = sender, .address = "+1555000" + std::to_string(sender)};
    fields.text = std::move(text);
    return archive::TranscriptMessage(std::move(fields));
}

inline archive::TranscriptMessage kindMessage(std::int64_t id, double date, std::string kind) {
    archive::TranscriptMessage message = textMessage(id, date);
    message.kind = std::move(kind);
    return message;
}

inline archive::AttachmentInfo attachment(std::int64_t id, std::string kind, std::optional<std::string> state = "verified") {
    archive::AttachmentInfo::Fields fields;
    fields.id = id;
    fields.kind = std::move(kind);
    fields.state = std::move(state);
    if (fields.state == "verified") fields.sha256 = std::string(64, 'a');
    return archive::AttachmentInfo(std::move(fields));
}

// Pins ICU's default locale and time zone for one test and puts them back afterwards.
class IcuSettings {
public:
    IcuSettings(const char* locale, const char* zone)
        : previousLocale_(icu::Locale::getDefault()), previousZone_(icu::TimeZone::createDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
    ~IcuSettings() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previousLocale_, status);
        icu::TimeZone::adoptDefault(previousZone_.release());
    }
    IcuSettings(const IcuSettings&) = delete;
    IcuSettings& operator=(const IcuSettings&) = delete;

private:
    icu::Locale previousLocale_;
    std::unique_ptr<icu::TimeZone> previousZone_;
};

}  // namespace cobaltmere::app::testing
