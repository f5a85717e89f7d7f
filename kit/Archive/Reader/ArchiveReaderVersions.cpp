// The history of one message: the versions the archive captured, and the edit history the
// phone keeps inside the message's summary property list.
#include "Archive/Reader/ArchiveReader.h"
#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "MessageSource/PropertyList/BinaryPropertyList.h"
#include "MessageSource/PropertyList/PropertyListError.h"
#include "MessageSource/UnicodeText.h"

#include <cmath>

namespace cobaltmere::archive {

namespace {

using messagesource::PropertyListValue;
using sqlitekit::Row;

// Seconds from 1970-01-01 to 2001-01-01, where the phone's own dates count from.
constexpr double kSecondsFrom1970To2001 = 978'307'200.0;
// The phone writes edit times in either epoch; a count above this can only be seconds since 1970.
constexpr double kLatestSecondsSince2001 = 1'500'000'000.0;

// Newest version first, an order that versions relies on when it picks the summary. The left joins
// keep a version whose import or maintenance run is not found. Its time is the start of the
// import, or failing that the end of the maintenance run. The aliases are the names by which the
// rows are read below.
constexpr std::string_view kVersionsSQL =
    "SELECT v.id AS id, v.seq AS seq, v.text AS text, v.body_state AS state, v.import_id AS import_id,\n"
    "       v.maintenance_id AS maintenance_id, v.message_summary_info AS summary,\n"
    "       COALESCE(r.started_at, mr.finished_at) AS started\n"
    "FROM message_version v LEFT JOIN import_run r ON r.id = v.import_id\n"
    "LEFT JOIN maintenance_run mr ON mr.id = v.maintenance_id\n"
    "WHERE v.message_id = ? ORDER BY v.seq DESC";

// Missing numbers become 0, so an importID of 0 can mean that no import is recorded, while
// maintenanceID stays optional. A missing state reads as "ok", and capturedAt is set only if one
// of the two runs supplied a time.
MessageVersionInfo versionInfo(const Row& row) {
    MessageVersionInfo version;
    version.id = row.int64("id").value_or(0);
    version.seq = row.int64("seq").value_or(0);
    if (const std::optional<std::string> text = row.string("text")) {
        version.text = messagesource::BodyResolver::removingPlaceholders(messagesource::toUTF16(*text));
    }
    version.bodyState = row.string("state").value_or("ok");
    version.importID = row.int64("import_id").value_or(0);
    version.maintenanceID = row.int64("maintenance_id");
    if (const std::optional<double> started = row.real("started")) version.capturedAt = archiveDate(*started);
    return version;
}

// Accepts the text of an edit in two forms: a typedstream, which is decoded and stripped of
// placeholders, or a plain string, which is only converted to UTF-16. Data that does not decode
// gives no text rather than raw bytes.
std::optional<std::u16string> editText(const PropertyListValue* value) {
    if (value == nullptr) return std::nullopt;
    if (const PropertyListValue::Bytes* bytes = value->dataValue()) {
        const messagesource::TypedstreamDecoder::Result result = messagesource::TypedstreamDecoder::decode(*bytes);
        if (!result.isDecoded()) return std::nullopt;
        return messagesource::BodyResolver::removingPlaceholders(result.attributedString()->text());
    }
    if (const std::string* text = value->stringValue()) return messagesource::toUTF16(*text);
    return std::nullopt;
}

// Brings every form of edit time to seconds since 1970. A value that is neither a date, an integer
// nor a real gives no date.
std::optional<ArchiveDate> editDate(const PropertyListValue* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> since1970;
    if (value->kind() == PropertyListValue::Kind::date) {
        // A property list date counts from 2001 by definition, so it is shifted here without
        // looking at its size.
        if (const auto since2001 = value->dateValue()) since1970 = *since2001 + kSecondsFrom1970To2001;
    } else if (const auto integer = value->intValue()) {
        since1970 = static_cast<double>(*integer);
    } else if (const auto real = value->realValue()) {
        since1970 = *real;
    }
    if (!since1970) return std::nullopt;
    // Plain numbers are judged by size: 700,000,000 becomes 1,678,307,200, while 1,700,000,000
    // stays as it is. Dates must be kept out, or a date of 100,000,000, already shifted to
    // 1,078,307,200, would be shifted a second time.
    if (value->kind() != PropertyListValue::Kind::date && *since1970 <= kLatestSecondsSince2001) {
        *since1970 += kSecondsFrom1970To2001;
    }
    // An infinite or NaN time is no time at all.
    if (!std::isfinite(*since1970)) return std::nullopt;
    return archiveDate(*since1970);
}

// Returns a pointer into the dictionary, valid only while the dictionary lives. A missing key
// gives null, which editText and editDate turn into an empty value.
const PropertyListValue* member(const PropertyListValue::Dictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

}  // namespace

MessageVersions ArchiveReader::versions(std::int64_t messageID) {
    return operation(ReaderInterval::versions, [&] {
        const std::vector<Row> rows = connectionInTurn().prepare(kVersionsSQL).bind(messageID).all();
        MessageVersions versions;
        std::optional<sqlitekit::Bytes> summary;
        versions.captured.reserve(rows.size());
        for (const Row& row : rows) {
            versions.captured.push_back(versionInfo(row));
            // Rows arrive newest first, so this keeps the summary of the newest version that has
            // one. If version 3 has none and version 2 does, that of version 2 is used.
            if (!summary) summary = row.data("summary");
        }
        if (summary) versions.phoneHistory = phoneEdits(*summary);
        return versions;
    });
}

// Walks from the "ec" dictionary to one list per message part, and from there to one dictionary
// per edit with text under "t" and date under "d". A summary of another shape gives an empty
// result instead of an error. The records of all parts go into one flat list, which does not keep
// the part keys.
std::vector<PhoneEditRecord> ArchiveReader::phoneEdits(std::span<const std::uint8_t> summary) {
    std::vector<PhoneEditRecord> edits;
    PropertyListValue root;
    try {
        // Assigned to a variable declared outside the try block because the pointers taken below
        // lead into this tree.
        root = messagesource::BinaryPropertyList(summary).root();
    } catch (const messagesource::PropertyListError&) {
        return edits;
    }
    const PropertyListValue::Dictionary* top = root.dictionaryValue();
    if (top == nullptr) return edits;
    const PropertyListValue* history = member(*top, "ec");
    if (history == nullptr || history->dictionaryValue() == nullptr) return edits;
    // The map keeps the part keys in ascending text order ("10" before "2"), the order wanted.
    for (const auto& [part, entries] : *history->dictionaryValue()) {
        const PropertyListValue::Array* list = entries.arrayValue();
        if (list == nullptr) continue;
        // A list with any member that is not a dictionary is not an edit list at all.
        bool allDictionaries = true;
        for (const PropertyListValue& entry : *list) allDictionaries = allDictionaries && entry.dictionaryValue();
        // Drops this part only; the lists of the other parts are still read. The dereference in
        // the next loop depends on this check.
        if (!allDictionaries) continue;
        for (const PropertyListValue& entry : *list) {
            const PropertyListValue::Dictionary& fields = *entry.dictionaryValue();
            // An edit without readable text or date still adds a record with that field empty, so
            // the number of records matches the number of entries.
            edits.push_back({.text = editText(member(fields, "t")), .date = editDate(member(fields, "d"))});
        }
    }
    return edits;
}

}  // namespace cobaltmere::archive
