/*
 * Checks the version history of a message, which has two sources: the versions captured in the
 * archive, and the edit records in the property list stored as the message's summary. The first
 * tests go through a reader on a fixture archive and cover order, capture dates and the choice of
 * summary. The others pass bytes straight to the static parser, built with a property list writer
 * so that odd and broken shapes can be made. In both, unreadable data must cost only the detail it
 * holds, not the call.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/TypedstreamWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace cobaltmere::archive {
namespace {

using namespace std::chrono;
using testing::ElementsAre;
using testsupport::Bytes;
using testsupport::FixtureArchive;
using testsupport::PropertyListWriter;
using testsupport::VersionFixture;

using Ref = PropertyListWriter::Ref;

// Builds expected dates from calendar values, so they do not repeat the epoch arithmetic under
// test.
ArchiveDate utc(year_month_day day, hours h, minutes m, seconds s) {
    return ArchiveDate(duration<double>(sys_days(day).time_since_epoch() + h + m + s));
}

// The length counts UTF-16 units, not bytes, and the single run has to cover the whole text.
// "edited ", the placeholder and "text" make 7 + 1 + 4 = 12 units but 14 bytes.
Bytes body(const std::string& utf8, std::uint64_t utf16Length) {
    return testsupport::typedstreamBody(
        utf8, {{utf16Length, 0}},
        {{testsupport::TypedstreamWriter::Attribute::integer("__kIMMessagePartAttributeName", 0)}});
}

// A summary with an "ec" dictionary: part key to its list of entries, each built by the test.
struct Summary {
    PropertyListWriter writer;
    // The refs point into the writer above, so they cannot be mixed with those of another Summary.
    std::vector<std::pair<Ref, Ref>> parts;

    // A field that is not given is left out of the dictionary altogether, so tests can build
    // entries without a text or a date.
    Ref entry(std::optional<Ref> text, std::optional<Ref> date) {
        std::vector<std::pair<Ref, Ref>> fields;
        if (text) fields.emplace_back(writer.addString("t"), *text);
        if (date) fields.emplace_back(writer.addString("d"), *date);
        return writer.addDictionary(fields);
    }
    void part(const std::string& key, const std::vector<Ref>& entries) {
        parts.emplace_back(writer.addString(key), writer.addArray(entries));
    }
    // Call it after the last part, since parts added later are not in the bytes. The "otr" entry
    // is a neighbour that the parser has to pass over.
    Bytes finish() {
        const Ref history = writer.addDictionary(parts);
        return writer.finish(writer.addDictionary(
            {{writer.addString("ec"), history}, {writer.addString("otr"), writer.addInt(1)}}));
    }
};

Bytes summaryWithOneEdit(const std::string& text) {
    Summary s;
    // Large enough to be read as seconds since 1970, so the expected date is the same number.
    s.part("0", {s.entry(s.writer.addString(text), s.writer.addInt(1'700'000'000))});
    return s.finish();
}

TEST(MessageVersions, UnknownMessageAndMessageWithoutVersionsGiveNothing) {
    FixtureArchive fixture;
    const std::int64_t bare = fixture.addMessage({.guid = "bare", .withVersion = false});
    ArchiveReader reader(fixture.root());
    EXPECT_EQ(reader.versions(bare), MessageVersions{});
    // The fixture holds a single message, so the next id belongs to none.
    EXPECT_EQ(reader.versions(bare + 1), MessageVersions{});
}

// Import runs date a version by their start and maintenance runs by their finish, which is why the
// runs are given different times.
TEST(MessageVersions, CapturedNewestFirstWithTheRunThatCapturedEach) {
    FixtureArchive fixture;
    const std::int64_t backup = fixture.defaultImportID();
    const std::int64_t laterRun = fixture.addImportRun({.startedAt = 1'700'100'000.0});
    const std::int64_t maintenance = fixture.addMaintenanceRun({.finishedAt = 1'700'200'000.0});
    const std::int64_t message =
        fixture.addMessage({.guid = "m", .text = u"first", .messageSummaryInfo = summaryWithOneEdit("oldest summary")});
    const std::int64_t v0 = fixture.latestVersionID(message);
    // Text made of placeholders alone becomes an empty string, not a missing one. This is also the
    // last version with a summary, so its summary is the newest although two versions follow.
    const std::int64_t v1 = fixture.addVersion(
        message, VersionFixture{.text = u"\uFFFC\uFFFC", .messageSummaryInfo = summaryWithOneEdit("newest summary"), .importID = laterRun});
    // Captured by maintenance and not by an import, so the expected import id is 0.
    const std::int64_t v2 = fixture.addVersion(message, VersionFixture{.text = std::nullopt, .bodyState = "undecodable", .maintenanceID = maintenance, .indexed = false});
    const std::int64_t v3 = fixture.addVersion(message, VersionFixture{.text = u"photo \uFFFCcaption", .importID = laterRun});

    auto sink = std::make_shared<testsupport::RecordingIntervalSink>();
    ArchiveReader reader(fixture.root(), sink);
    const MessageVersions versions = reader.versions(message);

    EXPECT_THAT(versions.captured,
                ElementsAre(MessageVersionInfo{.id = v3, .seq = 3, .text = u"photo caption", .importID = laterRun,
                                               .capturedAt = archiveDate(1'700'100'000.0)},
                            MessageVersionInfo{.id = v2, .seq = 2, .bodyState = "undecodable", .importID = 0,
                                               .maintenanceID = maintenance, .capturedAt = archiveDate(1'700'200'000.0)},
                            MessageVersionInfo{.id = v1, .seq = 1, .text = u"", .importID = laterRun,
                                               .capturedAt = archiveDate(1'700'100'000.0)},
                            MessageVersionInfo{.id = v0, .seq = 0, .text = u"first", .importID = backup,
                                               .capturedAt = archiveDate(1'700'000'000.0)}));
    // Only the newest summary is read.
    EXPECT_THAT(versions.phoneHistory,
                ElementsAre(PhoneEditRecord{.text = u"newest summary", .date = archiveDate(1'700'000'000.0)}));
    // One interval is opened and closed for the whole call.
    EXPECT_THAT(sink->events(), ElementsAre("+versions", "-versions"));
}

TEST(MessageVersions, UnreadableSummaryStillGivesTheCapturedVersions) {
    FixtureArchive fixture;
    // Three bytes that are no property list. The history is lost, but the captured version must
    // still come back.
    const std::int64_t message = fixture.addMessage({.guid = "m", .text = u"hi", .messageSummaryInfo = Bytes{1, 2, 3}});
    ArchiveReader reader(fixture.root());
    const MessageVersions versions = reader.versions(message);
    EXPECT_EQ(versions.captured.size(), 1u);
    EXPECT_TRUE(versions.phoneHistory.empty());
}

// Keys are compared as text, so "10" comes before "2". The parts are added in yet another order,
// to rule out the order of writing.
TEST(PhoneEdits, ReadsPartsInTextOrderWithTheirEntriesInListOrder) {
    Summary s;
    auto text = [&](const std::string& t) { return s.writer.addString(t); };
    s.part("2", {s.entry(text("two"), std::nullopt)});
    s.part("10", {s.entry(text("ten a"), std::nullopt), s.entry(text("ten b"), std::nullopt)});
    s.part("0", {s.entry(text("zero"), std::nullopt)});
    std::vector<std::u16string> texts;
    // A missing text would show up as "?" instead of ending the test with an exception.
    for (const PhoneEditRecord& edit : ArchiveReader::phoneEdits(s.finish())) texts.push_back(edit.text.value_or(u"?"));
    EXPECT_THAT(texts, ElementsAre(u"zero", u"ten a", u"ten b", u"two"));
}

TEST(PhoneEdits, EditTextsAndDates) {
    // Neither value can be turned into a date, so both must give a record without one.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    Summary s;
    PropertyListWriter& w = s.writer;
    // Numbers above 1,500,000,000 count from 1970, the others from 2001. So 700,000,000 is added
    // to 978,307,200, which gives 8 March 2023, while 1,700,000,000 is taken as it stands.
    s.part("0", {
                    // Times in both epochs; 1,500,000,000 itself counts from 2001.
                    s.entry(w.addData(body("edited \xEF\xBF\xBC" "text", 12)), w.addInt(700'000'000)),
                    s.entry(w.addString("plain \xEF\xBF\xBC" "kept"), w.addInt(1'700'000'000)),
                    s.entry(std::nullopt, w.addReal(1'500'000'000.0)),
                    s.entry(std::nullopt, w.addDate(100.0)),
                    // What cannot be read gives a record without it.
                    s.entry(w.addData({0x04, 0x0B, 's', 't'}), w.addReal(nan)),
                    s.entry(w.addInt(5), w.addReal(infinity)),
                    s.entry(std::nullopt, w.addString("2023-01-01")),
                });
    const auto none = std::nullopt;
    // Seven entries give seven records, so an unreadable entry still keeps its place. The
    // placeholder is dropped from an encoded body but kept in a plain string.
    EXPECT_THAT(ArchiveReader::phoneEdits(s.finish()),
                ElementsAre(PhoneEditRecord{u"edited text", utc(2023y / March / 8, 20h, 26min, 40s)},
                            PhoneEditRecord{u"plain \uFFFCkept", utc(2023y / November / 14, 22h, 13min, 20s)},
                            PhoneEditRecord{none, utc(2048y / July / 14, 2h, 40min, 0s)},
                            PhoneEditRecord{none, utc(2001y / January / 1, 0h, 1min, 40s)},
                            PhoneEditRecord{none, none}, PhoneEditRecord{none, none}, PhoneEditRecord{none, none}));
}

// Whatever the shape, the parser must return an empty list and must not throw.
TEST(PhoneEdits, SummariesOfAnotherShapeGiveNoHistory) {
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.emplace_back("no bytes", Bytes{});
    cases.emplace_back("not a property list", Bytes{'n', 'o', 'p', 'e'});
    {
        PropertyListWriter w;
        cases.emplace_back("array at the top", w.finish(w.addArray({w.addInt(1)})));
    }
    {
        PropertyListWriter w;
        cases.emplace_back("no ec", w.finish(w.addDictionary({{w.addString("otr"), w.addInt(1)}})));
    }
    {
        PropertyListWriter w;
        cases.emplace_back("ec not a dictionary", w.finish(w.addDictionary({{w.addString("ec"), w.addString("x")}})));
    }
    {
        Summary s;
        s.parts.emplace_back(s.writer.addString("0"), s.writer.addString("not a list"));
        // One good entry beside a number: the good one does not save the list, and the part gives
        // nothing.
        s.parts.emplace_back(s.writer.addString("1"),
                             s.writer.addArray({s.entry(s.writer.addString("fine"), std::nullopt), s.writer.addInt(3)}));
        cases.emplace_back("entries not lists of dictionaries", s.finish());
    }
    {
        // An object that refers to itself: bounded reading, no history.
        PropertyListWriter w;
        const Ref key = w.addString("ec");
        // The array has to exist before it can be put inside itself, so it starts empty and is
        // filled on the next line.
        const Ref loop = w.addArray({});
        w.setArray(loop, {loop});
        cases.emplace_back("cycle", w.finish(w.addDictionary({{key, loop}})));
    }
    for (const auto& [name, bytes] : cases) {
        // The name tells which case failed, since they share this one check.
        EXPECT_TRUE(ArchiveReader::phoneEdits(bytes).empty()) << name;
    }
}

}  // namespace
}  // namespace cobaltmere::archive
