/*
 * Checks the table of release notes against the running build, the grouping of its changes, the
 * decision whether a launch announces a note, and what the About data makes of the build's
 * identity. The version tests build on each other: text is read into numbers, two versions are
 * compared, releaseToAnnounce weighs the running version against the stored one and raises the
 * stored key, and check adds the launch flags. The tests use the real table, so a new release
 * needs a row and new expectations here as well as a note.
 */
#include "BuildInfo.h"
#include "Help/ReleaseNote.h"
#include "Help/WhatsNewAnnouncer.h"
#include "Support/SettingsStore.h"
#include "Updates/UpdateFeed.h"
#include "Views/About/AboutInfo.h"

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using NoteKind = ReleaseNote::Kind;

// Finds a note by its exact version text. A version missing from the table throws, which fails the
// calling test instead of handing it some other note. The reference points into the table that
// all() gives out, so it relies on that table outliving this call.
const ReleaseNote& release(const char* version) {
    for (const ReleaseNote& note : ReleaseNote::all()) {
        if (note.version == QLatin1String(version)) return note;
    }
    throw std::logic_error("no such release");
}

// Flattens the groups into plain pairs, so that one EXPECT_EQ checks the order of the groups, the
// order of the texts within each and that no group is extra or missing.
std::vector<std::pair<NoteKind, std::vector<QString>>> groupsOf(const ReleaseNote& note) {
    std::vector<std::pair<NoteKind, std::vector<QString>>> result;
    for (const ReleaseNote::Group& group : note.groupedChanges()) {
        std::vector<QString> texts;
        for (const auto& change : group.changes) texts.push_back(change.text);
        result.emplace_back(group.kind, texts);
    }
    return result;
}

// The newest note is the running build's version, and each older note is older than the one above.
TEST(ReleaseNotes, TheNewestIsTheRunningVersionAndTheRestGoBackInOrder) {
    const auto& notes = ReleaseNote::all();
    // Has to stop the test here, since front() on an empty table is undefined.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().version, QString::fromUtf8(buildinfo::kShortVersion));
    // Starts at 1 because each note is compared with the one above it. The result must be strictly
    // positive, so two notes of the same version fail too.
    for (std::size_t index = 1; index < notes.size(); ++index) {
        EXPECT_GT(UpdateFeed::compareVersions(notes[index - 1].version.toStdString(), notes[index].version.toStdString()), 0)
            << notes[index - 1].version.toStdString() << " above " << notes[index].version.toStdString();
    }
}

TEST(ReleaseNotes, GroupChangesByKindKeepingTheirOrder) {
    // The changes of 0.1.4 are written as added, improved, added, fixed, so the added group takes
    // positions 0 and 2 and closes the gap. The expected texts come from the table itself:
    // rewording a change breaks nothing, but moving one does.
    const ReleaseNote& v014 = release("0.1.4");
    EXPECT_EQ(groupsOf(v014), (std::vector<std::pair<NoteKind, std::vector<QString>>>{
                                  {NoteKind::added, {v014.changes[0].text, v014.changes[2].text}},
                                  {NoteKind::improved, {v014.changes[1].text}},
                                  {NoteKind::fixed, {v014.changes[3].text}}}));
    // 0.1.4 gives the same groups whether they follow the kind or the first appearance. 0.1.2
    // tells the two apart, because its fixed change is written before the improved one.
    const ReleaseNote& v012 = release("0.1.2");
    ASSERT_EQ(v012.changes[0].kind, NoteKind::fixed);  // written first, grouped last
    EXPECT_EQ(groupsOf(v012), (std::vector<std::pair<NoteKind, std::vector<QString>>>{
                                  {NoteKind::improved, {v012.changes[1].text}}, {NoteKind::fixed, {v012.changes[0].text}}}));
    ASSERT_EQ(release("0.1.0").groupedChanges().size(), 1u);
    EXPECT_EQ(release("0.1.0").groupedChanges()[0].changes.size(), 16u);
    // Kinds without a change get no empty group: two improved changes make one group.
    EXPECT_EQ(release("0.1.3").groupedChanges().size(), 1u);
    EXPECT_EQ(release("0.1.3").groupedChanges()[0].kind, NoteKind::improved);
    // A note without changes has no groups. The extra parentheses keep the commas inside the
    // braces from splitting the macro's argument.
    EXPECT_TRUE((ReleaseNote{QStringLiteral("9"), QStringLiteral("x"), QStringLiteral("y"), {}}.groupedChanges().empty()));
}

TEST(ReleaseNotes, TableIsNewestFirstWithTheCountsOfEachKind) {
    struct Row {
        const char* version;
        int added, improved, fixed;
    } const rows[] = {{"0.1.5", 0, 0, 1}, {"0.1.4", 2, 1, 1}, {"0.1.3", 0, 2, 0},
                      {"0.1.2", 0, 1, 1}, {"0.1.1", 0, 2, 4}, {"0.1.0", 16, 0, 0}};
    const auto& all = ReleaseNote::all();
    // Must stop on a difference, because the loop indexes rows by the position in the table.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(rows[i].version);
        EXPECT_EQ(all[i].version, QLatin1String(rows[i].version));
        EXPECT_EQ(all[i].id(), all[i].version);
        int counts[3] = {0, 0, 0};
        for (const auto& change : all[i].changes) {
            // Uses the kind as an index, so added, improved and fixed have to be 0, 1 and 2. A
            // further kind needs a larger array and another column in the rows.
            ++counts[static_cast<int>(change.kind)];
            EXPECT_FALSE(change.text.isEmpty());
        }
        EXPECT_EQ(counts[0], rows[i].added);
        EXPECT_EQ(counts[1], rows[i].improved);
        EXPECT_EQ(counts[2], rows[i].fixed);
    }
}

TEST(ReleaseNotes, KindsComeOnlyFromTheirExactRawValues) {
    EXPECT_EQ(releaseNoteKindFromRawValue(QStringLiteral("added")), NoteKind::added);
    EXPECT_EQ(releaseNoteKindFromRawValue(QStringLiteral("fixed")), NoteKind::fixed);
    // "New" is the title shown for the added kind, not its raw value, so it must not read back as
    // one.
    for (const char* text : {"Added", "New", "", "ADDED"}) {
        EXPECT_EQ(releaseNoteKindFromRawValue(QString::fromUtf8(text)), std::nullopt) << text;
    }
    EXPECT_EQ(title(NoteKind::added), "New");
}

TEST(WhatsNewVersions, ReadAndCompareAsNumbers) {
    using Components = std::optional<std::vector<std::int64_t>>;
    // A reading takes one to four numbers with a dot between them, and a leading plus is allowed.
    // One bad part voids the whole text: "2.0-rc1" gives nothing, not 2.
    const std::pair<const char*, Components> readings[] = {
        {"0.1.5", std::vector<std::int64_t>{0, 1, 5}},
        {"1.2.3.4", std::vector<std::int64_t>{1, 2, 3, 4}},
        {"+1.0", std::vector<std::int64_t>{1, 0}},
        {"9223372036854775807", std::vector<std::int64_t>{INT64_MAX}},
        {"9223372036854775808", std::nullopt},  // overflows 64 bits
        {"1.2.3.4.5", std::nullopt},
        {"2.0-rc1", std::nullopt},
        {"1.0 beta", std::nullopt},
        {"", std::nullopt},
        {"1..2", std::nullopt},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"-1.0", std::nullopt},
        {" 1", std::nullopt},
        {"+-1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : readings) {
        EXPECT_EQ(WhatsNewAnnouncer::components(QString::fromUtf8(text)), expected) << text;
    }
    // True when a is strictly newer than b. Missing places count as zero, so neither of "1" and
    // "1.0" is newer, and 1.10 beats 1.9 although it sorts lower as text. If either side is
    // unreadable the answer is false, even for "2.0" against an empty text.
    struct Comparison {
        const char* a;
        const char* b;
        bool newer;
    } const comparisons[] = {
        {"1.10", "1.9", true},  {"1.9", "1.10", false},     {"1", "1.0", false},  {"1.0", "1", false},
        {"2", "1.9.9.9", true}, {"0.1.5", "0.1.5", false},  {"0.1.5.0", "0.1.4", true},
        {"2.0-rc1", "1.0", false}, {"2.0", "", false},      {"", "0", false},
        {"99999999999999999999", "1", false},
    };
    for (const Comparison& c : comparisons) {
        EXPECT_EQ(WhatsNewAnnouncer::isNewer(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.newer) << c.a << " vs " << c.b;
    }
}

TEST(WhatsNewAnnouncement, AnnouncesOnceWhenTheVersionGrowsAndNeverLowersTheKey) {
    const char* key = WhatsNewAnnouncer::kLastSeenVersionKey;
    struct Case {
        const char* name;
        std::optional<const char*> stored;
        const char* running;
        std::optional<const char*> announced;
        std::optional<const char*> storedAfter;
    } const cases[] = {
        {"first launch", std::nullopt, "0.1.5", std::nullopt, "0.1.5"},
        {"one step up", "0.1.4", "0.1.5", "0.1.5", "0.1.5"},
        {"skipped versions", "0.1.2", "0.1.5", "0.1.5", "0.1.5"},
        {"same version", "0.1.5", "0.1.5", std::nullopt, "0.1.5"},
        {"downgrade", "0.1.5", "0.1.3", std::nullopt, "0.1.5"},
        {"newer without a note", "0.1.4", "0.2.0", std::nullopt, "0.2.0"},
        {"four places", "0.1.4", "0.1.5.0", std::nullopt, "0.1.5.0"},
        {"equal in four places", "0.1.5.0", "0.1.5", std::nullopt, "0.1.5.0"},
        {"unreadable running", "0.1.4", "2.0-rc1", std::nullopt, "0.1.4"},
        {"empty running", std::nullopt, "", std::nullopt, std::nullopt},
        {"unreadable stored", "letters", "0.1.3", std::nullopt, "0.1.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a store of its own: "empty running" expects no key at all, though
        // earlier cases wrote one.
        SettingsStore defaults{std::filesystem::path()};
        if (c.stored) defaults.set(key, *c.stored);
        const auto announced =
            WhatsNewAnnouncer::releaseToAnnounce(QString::fromUtf8(c.running), defaults, ReleaseNote::all());
        // Both sides become std::string, since comparing the const char* values would compare
        // pointers.
        EXPECT_EQ(announced ? std::optional(announced->version.toStdString()) : std::nullopt,
                  c.announced ? std::optional(std::string(*c.announced)) : std::nullopt);
        EXPECT_EQ(defaults.string(key), c.storedAfter ? std::optional(std::string(*c.storedAfter)) : std::nullopt);
    }

    // After a downgrade, nothing up to the highest version is announced again; a higher one is.
    SettingsStore defaults{std::filesystem::path()};
    defaults.set(key, "0.1.5");
    // The second entry of the table is 0.1.4, so that version has a note here and stays silent
    // because of the stored 0.1.5, not for want of a note. The four calls share one store and
    // depend on their order: the first 0.1.6 raises the key, which silences the second.
    const std::vector<ReleaseNote> notes = {{QStringLiteral("0.1.6"), {}, {}, {}}, ReleaseNote::all()[1]};
    EXPECT_EQ(WhatsNewAnnouncer::releaseToAnnounce(QStringLiteral("0.1.3"), defaults, notes), std::nullopt);
    EXPECT_EQ(WhatsNewAnnouncer::releaseToAnnounce(QStringLiteral("0.1.4"), defaults, notes), std::nullopt);
    EXPECT_EQ(WhatsNewAnnouncer::releaseToAnnounce(QStringLiteral("0.1.6"), defaults, notes)->version, "0.1.6");
    EXPECT_EQ(WhatsNewAnnouncer::releaseToAnnounce(QStringLiteral("0.1.6"), defaults, notes), std::nullopt);
}

TEST(WhatsNewAnnouncement, TestRunsAndProbeLaunchesNeitherReadNorWrite) {
    const char* key = WhatsNewAnnouncer::kLastSeenVersionKey;
    // Each flag is tried alone, so either one must be enough. With 0.1.4 stored and 0.1.5 running,
    // an ordinary launch would announce and raise the key.
    for (const auto& [testing, probe] : {std::pair{true, false}, std::pair{false, true}}) {
        SettingsStore defaults{std::filesystem::path()};
        defaults.set(key, "0.1.4");
        EXPECT_EQ(WhatsNewAnnouncer::check(testing, probe, QStringLiteral("0.1.5"), defaults, ReleaseNote::all()),
                  std::nullopt);
        EXPECT_EQ(defaults.string(key), "0.1.4");
    }
    SettingsStore defaults{std::filesystem::path()};
    defaults.set(key, "0.1.4");
    // Without a running version nothing is announced and the key stays at 0.1.4, or the next call
    // on the same store would have nothing to announce.
    EXPECT_EQ(WhatsNewAnnouncer::check(false, false, std::nullopt, defaults, ReleaseNote::all()), std::nullopt);
    EXPECT_EQ(WhatsNewAnnouncer::check(false, false, QStringLiteral("0.1.5"), defaults, ReleaseNote::all())->version,
              "0.1.5");
}

TEST(AboutInfoTest, ReadsTheBuildIdentity) {
    const QString full = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // The expected values are version, build and commit. A null clipboard means its text is not
    // checked for that case.
    struct Case {
        const char* name;
        QVariantMap info;
        AboutInfo expected;
        // The commit is trimmed and then has to be exactly 40 lower case hex digits; otherwise
        // there is none and the text says development build. Version and build are taken as they
        // stand, so a single space stays a build, but a value that is not a string, such as the
        // number 5, reads as unknown.
        const char* clipboard;
    } const cases[] = {
        {"empty", {}, {"unknown", "unknown", std::nullopt}, "Cobaltmere unknown (unknown), development build"},
        {"full commit",
         {{"CFBundleShortVersionString", "0.1.5"}, {"CFBundleVersion", "15"}, {"CobaltmereSourceCommit", full}},
         {"0.1.5", "15", full},
         "Cobaltmere 0.1.5 (15), commit 0123456789abcdef0123456789abcdef01234567"},
        {"trailing newline and spaces",
         {{"CFBundleShortVersionString", "1"}, {"CFBundleVersion", "2"}, {"CobaltmereSourceCommit", " " + full + "\n"}},
         {"1", "2", full},
         nullptr},
        {"39 digits", {{"CobaltmereSourceCommit", full.left(39)}}, {"unknown", "unknown", std::nullopt}, nullptr},
        {"41 digits", {{"CobaltmereSourceCommit", full + "0"}}, {"unknown", "unknown", std::nullopt}, nullptr},
        {"upper case", {{"CobaltmereSourceCommit", full.toUpper()}}, {"unknown", "unknown", std::nullopt}, nullptr},
        {"beyond f", {{"CobaltmereSourceCommit", full.left(39) + "g"}}, {"unknown", "unknown", std::nullopt}, nullptr},
        {"placeholder", {{"CobaltmereSourceCommit", "@COBALTMERE_SOURCE_COMMIT@"}}, {"unknown", "unknown", std::nullopt}, nullptr},
        {"number version and space build",
         {{"CFBundleShortVersionString", 5}, {"CFBundleVersion", " "}},
         {"unknown", " ", std::nullopt},
         "Cobaltmere unknown ( ), development build"},
        {"unexpanded variable shown", {{"CFBundleShortVersionString", "$(MARKETING_VERSION)"}}, {"$(MARKETING_VERSION)", "unknown", std::nullopt}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AboutInfo info = AboutInfo::fromInfoDictionary(c.info);
        EXPECT_EQ(info, c.expected);
        if (c.clipboard) {
            EXPECT_EQ(info.clipboardText(), QString::fromUtf8(c.clipboard));
        }
    }
    const AboutInfo withCommit = AboutInfo::fromInfoDictionary({{"CobaltmereSourceCommit", full}});
    // The line shortens the commit to its first 12 digits, and the tool tip keeps all 40.
    EXPECT_EQ(withCommit.commitLine(), "Commit 0123456789ab");
    EXPECT_EQ(withCommit.commitToolTip(), full);
    EXPECT_EQ(AboutInfo{}.commitLine(), "Development build");
}

}  // namespace
}  // namespace cobaltmere::app
