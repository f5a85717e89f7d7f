// The diagnostics report: the redactor's rules, the summary rows, this launch's log lines, the
// layout, and the export that writes the file and says so.
#include "AppTestEnvironment.h"

#include "Logging/Log.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereStorage.h"
#include "Support/WorkerPools.h"
#include "Support/Diagnostics.h"
#include "Support/DiagnosticsExport.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Attachments/AttachmentOpener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using Argument = Diagnostics::LogLine::Argument;
using ArgumentKind = Argument::Kind;
using namespace std::chrono;

// Fixed inputs go through the stages of a diagnostics report and the text that comes out is
// compared. Log files are read back into LogLine values, the redactor decides what may be shown of
// them, render joins them with the summary rows, and DiagnosticsExport writes the result, shows a
// toast and reveals the file. The redactor's rules are laid down as tables of input and expected
// text. Time, launch, home folder, settings and dialogs are passed in by the tests, so results do
// not depend on the machine.
system_clock::time_point timeAt(std::int64_t secondsSince1970) { return system_clock::time_point(seconds(secondsSince1970)); }

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, so callers should also look for text that must be there.
std::string readDiagnosticsFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A token comes back unchanged or as a count of its characters, never in part. The table pairs
// near neighbours: sixteen decimal digits pass but sixteen hex digits with letters do not, and
// "completed" passes but "Completed" does not. In the emoji row, 7 bytes and 3 code points count
// as 2 characters; its literal is split because the "e" would otherwise be read as one more hex
// digit of the escape before it.
TEST(DiagnosticsRedactor, TokensPassOnlyInHarmlessShapes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // 1 + 31 + 1 + 32 = 65 characters, one more than the row of 64 that passes.
    const std::string underscored65 = "a" + std::string(31, 'b') + "_" + std::string(32, 'c');
    const Case cases[] = {
        {underscored65, "<text: 65 characters>"},
        {std::string(64, 'f'), std::string(64, 'f')},
        {"completed", "completed"},
        {"needsSetup", "needsSetup"},
        {"mac_messages", "mac_messages"},
        {"Completed", "<text: 9 characters>"},
        {"/Users/ann/Documents", "<text: 20 characters>"},
        {"ann@example.com", "<text: 15 characters>"},
        {"0E2C5B0A-3F41-4C6B-9D2E-7A1B2C3D4E5F", "0E2C5B0A-3F41-4C6B-9D2E-7A1B2C3D4E5F"},
        {"0123456789ABCDEF", "<text: 16 characters>"},
        {"1234567890123456", "1234567890123456"},
        {"-12.5", "-12.5"},
        {"com.apple.MobileSMS", "<text: 19 characters>"},
        {"com.example.backup-tool", "com.example.backup-tool"},
        {"Ann Lee", "<text: 7 characters>"},
        // Characters as the owner sees them: an emoji and an accented letter count once each.
        {"\xF0\x9F\x98\x80" "e\xCC\x81", "<text: 2 characters>"},
        {"", "<text: 0 characters>"},
    };
    for (const Case& c : cases) EXPECT_EQ(DiagnosticsRedactor::token(c.text), c.expected) << c.text;
    // Adding or removing a word changes what may appear in a report, so the count here has to be
    // changed along with the vocabulary.
    EXPECT_EQ(DiagnosticsRedactor::vocabulary().size(), 35u);
}

// Placeholders take the arguments in order: numbers are copied, strings are judged as tokens, and
// private text is counted. A placeholder without an argument becomes <value>, and an argument
// without a placeholder is dropped. The format itself is copied, including a lone percent sign.
TEST(DiagnosticsRedactor, MessagesCopyTheFormatAndReplaceValues) {
    auto line = [](std::optional<std::string> format, std::vector<Argument> arguments, std::string message = {}) {
        Diagnostics::LogLine made;
        // No format and an empty format are different cases. Without one, the finished message
        // cannot be split into fixed words and values, so just its length is given; an empty one
        // yields an empty text.
        made.format = std::move(format);
        made.arguments = std::move(arguments);
        made.message = std::move(message);
        return made;
    };
    struct Case {
        Diagnostics::LogLine line;
        std::string expected;
    };
    const Case cases[] = {
        {line("import run {} ended {}", {{ArgumentKind::number, "12"}, {ArgumentKind::string, "completed"}}), "import run 12 ended completed"},
        {line("import run {} ended {}", {{ArgumentKind::number, "12"}, {ArgumentKind::string, "abcde"}}),
         "import run 12 ended <text: 5 characters>"},
        {line("import run {} ended {}", {{ArgumentKind::number, "12"}}), "import run 12 ended <value>"},
        {line("value {}", {{ArgumentKind::other, ""}}), "value <value>"},
        {line("renamed to {}", {{ArgumentKind::privateText, "Ann Lee"}}), "renamed to <text: 7 characters>"},
        // A private value is replaced whatever its shape.
        {line("chat {}", {{ArgumentKind::privateText, "completed"}}), "chat <text: 9 characters>"},
        {line("100% of {} in {}", {{ArgumentKind::number, "3"}, {ArgumentKind::string, "stage"}, {ArgumentKind::string, "extra"}}),
         "100% of 3 in stage"},
        {line(std::nullopt, {}, "twelve chars"), "<message withheld: 12 characters>"},
        {line("", {{ArgumentKind::string, "x"}}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DiagnosticsRedactor::message(c.line), c.expected) << c.line.format.value_or("-");
}

// Seven digits are the threshold: 5551234 is replaced and 123456 stays, and a plain count of
// 1000000 is replaced too. Spaces, dots, dashes and brackets may stand between the digits, but a
// closing full stop is left in the sentence. Dates stay although they have eight digits, and so
// does a run of digits that goes straight on into a letter.
TEST(DiagnosticsRedactor, PhoneNumbersGoAndDatesAndSmallNumbersStay) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"2026-06-12", "2026-06-12"},
        {"call 5551234 now", "call <phone> now"},
        {"call 555 123 4567", "call <phone>"},
        {"(555) 123-4567", "<phone>"},
        {"+1 (555) 123.4567", "<phone>"},
        {"tel 555.123.4567.", "tel <phone>."},
        {"12345 and 123456", "12345 and 123456"},
        {"Messages: 1000000", "Messages: <phone>"},
        {"at 2026-06-12T09:30:00Z", "at 2026-06-12T09:30:00Z"},
        {"build 0.1.0-1234567x", "build 0.1.0-1234567x"},
    };
    for (const Case& c : cases) EXPECT_EQ(DiagnosticsRedactor::redactPhoneNumbers(c.text), c.expected) << c.text;
}

// The Mac's folders and, on Linux, every place that names the owner's own files and folders.
TEST(DiagnosticsRedactor, PathsAndAddressesGo) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Deliberately not under /home, so the rows below it match through the home argument and not
    // through a fixed prefix. The match ends at a folder boundary: /srv/people/ann is replaced but
    // /srv/people/anna is kept. A path ends at a space, comma or closing bracket, and a /tmp
    // inside a web address does not begin one.
    const fs::path home = "/srv/people/ann";
    const Case cases[] = {
        {"mail ann@example.com now", "mail <email> now"},
        {"root /Users/ann/Library/Messages", "root <path>"},
        {"disk /Volumes/Backup Disk/x", "disk <path> Disk/x"},
        {"tmp /private/var/folders/xy/T/a", "tmp <path>"},
        {"in ~/Desktop/Trip, then", "in <path>, then"},
        // Linux.
        {"root /home/ann/Archive/Trip to Rome", "root <path> to Rome"},
        {"root /root/Messages", "root <path>"},
        {"usb /media/ann/USB stick", "usb <path> stick"},
        {"usb /run/media/ann/Disk", "usb <path>"},
        {"mount /mnt/backup/phone", "mount <path>"},
        {"scratch /tmp/cobaltmere-Ann", "scratch <path>"},
        {"scratch /var/tmp/Ann", "scratch <path>"},
        {"home /srv/people/ann/Documents/Trip", "home <path>"},
        {"home (/srv/people/ann)", "home (<path>)"},
        {"not home /srv/people/anna", "not home /srv/people/anna"},
        {"library /usr/lib/x86_64-linux-gnu/libdw.so.1", "library /usr/lib/x86_64-linux-gnu/libdw.so.1"},
        {"link https://example.com/tmp/x", "link https://example.com/tmp/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiagnosticsRedactor::redactAddressesAndPaths(c.text, home), c.expected) << c.text;
    }
}

// The three attachment states add up to the total: 25 + 3 + 2 = 30.
archive::ArchiveStats statsOf(std::int64_t messages) {
    archive::ArchiveStats stats;
    stats.messages = messages;
    stats.conversations = 12;
    stats.attachments = 30;
    stats.attachmentsVerified = 25;
    stats.attachmentsMissing = 3;
    stats.attachmentsNotOnThisMac = 2;
    stats.databaseBytes = 2'500'000;
    stats.imports = 4;
    return stats;
}

// Rows about the archive's contents appear when there are statistics, and the last import when
// there was a run. Bare facts therefore give 9 rows, and full ones 9 + 5 + 1 = 15.
TEST(DiagnosticsSummary, RowsInOrderFromTheGivenStore) {
    // Nothing has been set in this store yet, so the settings rows in the first summary show the
    // built-in defaults.
    SettingsStore defaults{fs::path()};
    const QVariantMap empty;
    Diagnostics::ArchiveFacts facts;
    facts.state = ArchiveHost::State::Kind::failed;

    const auto bare = Diagnostics::summary(facts, defaults, empty, "Debian GNU/Linux 12 (bookworm), Linux 6.1.0");
    const Diagnostics::Summary expected = {
        {"App version", "? (?)"},
        {"Source commit", "development build"},
        {"Operating system", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0"},
        {"Archive state", "failed"},
        {"Archive location", "none"},
        {"Backup source", "usual folder"},
        {"Watch for new backups", "on"},
        {"Import automatically", "off"},
        {"Crash reports", "off"},
    };
    // Compares labels, values and order at once, since a Summary is a sequence of pairs.
    EXPECT_EQ(bare, expected);

    defaults.set("import.backupSource", "custom");
    defaults.set("import.watchForBackups", false);
    defaults.set("import.autoImport", true);
    defaults.set("privacy.sendCrashReports", true);
    facts.state = ArchiveHost::State::Kind::open;
    // The row says "chosen folder" for this root; the path itself is not put into the summary.
    facts.root = fs::path("/media/ann/Disk/Archive");
    facts.stats = statsOf(1234);
    archive::ImportRunSummary run;
    run.status = "completed";
    run.messagesRead = 800;
    // Given with the warning first, but the row is expected to name the error first.
    run.problemCounts = {{"warning", 2}, {"error", 1}};
    facts.lastRun = run;
    const QVariantMap info = {{"CFBundleShortVersionString", "0.1.0"},
                              {"CFBundleVersion", "010"},
                              {"CobaltmereSourceCommit", "abc"}};
    const auto full = Diagnostics::summary(facts, defaults, info, "Linux");
    ASSERT_EQ(full.size(), 15u);
    EXPECT_EQ(full[0].second, "0.1.0 (010)");
    EXPECT_EQ(full[1].second, "abc");
    EXPECT_EQ(full[3].second, "open");
    EXPECT_EQ(full[4].second, "chosen folder");
    EXPECT_EQ(full[5].second, "chosen folder");
    EXPECT_EQ(full[6].second, "off");
    EXPECT_EQ(full[7].second, "on");
    EXPECT_EQ(full[8].second, "on");
    EXPECT_EQ(full[9], (std::pair<std::string, std::string>("Messages", "1234")));
    EXPECT_EQ(full[10].second, "12");
    EXPECT_EQ(full[11].second, "30 (25 verified, 3 missing, 2 not downloaded on the Mac they came from)");
    EXPECT_EQ(full[12].first, "Database size");
    // Counted in decimal megabytes: 2,500,000 bytes are 2.5 MB.
    EXPECT_EQ(full[12].second, "2.5 MB");
    EXPECT_EQ(full[13].second, "4");
    EXPECT_EQ(full[14], (std::pair<std::string, std::string>("Last import", "completed, 800 read, problems 1 error, 2 warning")));

    facts.lastRun->problemCounts.clear();
    // An unknown number of messages read is worded as 0.
    facts.lastRun->messagesRead.reset();
    // The root the app would use without a redirect, which is how the row comes to say "default"
    // instead of "chosen folder".
    facts.root = CobaltmereStorage::archiveRoot(CobaltmereStorage::Redirect::none());
    const auto plain = Diagnostics::summary(facts, defaults, info, "Linux");
    EXPECT_EQ(plain[4].second, "default");
    EXPECT_EQ(plain.back().second, "completed, 0 read, problems ");
}

// The report describes this computer in its own words: no row, header or note names the Mac's
// system or its Finder, and "Mac" is left only where it names where attachments came from. The
// save dialog's note says what the file's header says.
TEST(DiagnosticsRender, DescribesThisComputerWithoutTheMacsWords) {
    SettingsStore defaults{fs::path()};
    Diagnostics::ArchiveFacts facts;
    facts.state = ArchiveHost::State::Kind::open;
    facts.stats = statsOf(1234);
    // Both backup sources are tried because the setting's stored value, such as "finder", must not
    // find its way into the wording of the row.
    for (const char* source : {"finder", "custom"}) {
        defaults.set("import.backupSource", source);
        const auto rows = Diagnostics::summary(facts, defaults, QVariantMap{}, Diagnostics::operatingSystemText());
        const std::string text = Diagnostics::render({}, rows, timeAt(1'781'260'200), "/home/ann");
        // Prints the whole report beside a failure in this round of the loop; the search results
        // alone would not show where a word stood.
        SCOPED_TRACE(text);
        for (const char* word : {"macOS", "Finder", "finder", "this Mac", "Mac:"}) EXPECT_EQ(text.find(word), std::string::npos) << word;
        // A copy, because the full text is searched again further down.
        std::string rest = text;
        for (std::size_t at; (at = rest.find("the Mac they came from")) != std::string::npos;) rest.erase(at, 21);
        EXPECT_EQ(rest.find("Mac"), std::string::npos);
        // Guards against passing for the wrong reason: a report without this row would contain
        // none of the unwanted words either.
        EXPECT_NE(text.find("Operating system: "), std::string::npos);
    }
    const QString note = DiagnosticsExport::dialogNote();
    const std::string header = Diagnostics::render({}, {}, timeAt(1'781'260'200), "/home/ann");
    EXPECT_TRUE(note.contains(QStringLiteral("file names and folder names are removed"))) << note.toStdString();
    // The note's first sentence, up to its first full stop, must stand as a line of its own in the
    // header. Whoever rewords one has to reword the other.
    EXPECT_NE(header.find("\n" + note.section(QLatin1Char('.'), 0, 0).toStdString() + ".\n"), std::string::npos) << header;
}

// Encodes through logging::encodeJSONLine instead of spelling out JSON, so the reading test
// follows the log's encoding when that changes. One record makes one line; level and category are
// fixed because no test here varies them on writing.
void writeRecord(std::ofstream& out, std::int64_t seconds, const std::string& launch, const std::string& subsystem,
                 const std::string& format, std::vector<logging::Argument> arguments = {}) {
    logging::LogRecord record;
    record.time = timeAt(seconds);
    record.level = logging::Level::notice;
    record.subsystem = subsystem;
    record.launch = launch;
    record.category = "import";
    record.format = format;
    record.arguments = std::move(arguments);
    out << logging::encodeJSONLine(record) << "\n";
}

// A line is kept when it is recent enough, comes from this launch and from the app's own
// subsystem, and stands in a file with a proper log name. The other records each miss one of
// these, so a condition that stops working shows up as an extra line.
TEST(DiagnosticsLog, KeepsOnlyThisLaunchsRecentLinesOldestFirst) {
    testsupport::TempDirectory folder;
    const std::string mine(32, 'a'), other(32, 'b');
    const std::int64_t now = 1'781'256'600;
    {
        // Higher numbers are older files, so reading from 2 through 1 to the unnumbered one gives
        // the oldest line first. The enclosing block closes the streams, which flushes them before
        // they are read.
        std::ofstream older(folder.path() / "Cobaltmere.2.log");
        // 25 hours old, just outside the 24 asked for; the next record, at 20 hours, is inside.
        writeRecord(older, now - 25 * 3600, mine, "app.cobaltmere.Cobaltmere", "too old");
        writeRecord(older, now - 20 * 3600, mine, "app.cobaltmere.Cobaltmere", "first");
        std::ofstream old(folder.path() / "Cobaltmere.1.log");
        writeRecord(old, now - 10 * 3600, other, "app.cobaltmere.Cobaltmere", "another launch");
        // A line that cannot be parsed is passed over without giving up on the file: the record
        // after it is still expected.
        old << "not json\n";
        writeRecord(old, now - 9 * 3600, mine, "app.cobaltmere.Cobaltmere", "second {}",
                    {logging::privateArgument("Ann")});
        std::ofstream current(folder.path() / "Cobaltmere.log");
        writeRecord(current, now - 60, mine, "org.example.other", "another program");
        writeRecord(current, now - 30, mine, "app.cobaltmere.Cobaltmere", "third");
        // The record in it would qualify by time, launch and subsystem, so it is the file's name
        // alone that keeps it out.
        std::ofstream stray(folder.path() / "Cobaltmere.x.log");
        writeRecord(stray, now - 30, mine, "app.cobaltmere.Cobaltmere", "stray file");
    }
    const auto lines = Diagnostics::recentLines(folder.path(), mine, 24, timeAt(now));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].format, "first");
    EXPECT_EQ(lines[1].format, "second {}");
    // The private value is still readable at this stage and carries its kind along. Replacing it
    // is left to the redactor, so lines from here must not be shown without passing through it.
    EXPECT_EQ(lines[1].arguments, (std::vector<Argument>{{ArgumentKind::privateText, "Ann"}}));
    EXPECT_EQ(lines[2].format, "third");
    EXPECT_EQ(lines[2].level, "notice");
    // A log folder that does not exist counts as having no lines and is not an error.
    EXPECT_TRUE(Diagnostics::recentLines(folder.path() / "absent", mine, 24, timeAt(now)).empty());
}

// Summary values are redacted as well as log lines, even a plain number: 1000000 has seven digits
// and becomes <phone>. The private argument is counted as a whole, 15 characters with its plus
// sign and spaces, and is not turned into <phone>.
TEST(DiagnosticsRender, LaysOutHeaderSummaryAndLines) {
    Diagnostics::LogLine line;
    line.date = timeAt(1'781'256'600);
    line.level = "error";
    line.category = "import";
    line.format = "run {} failed at {} for {}";
    line.arguments = {{ArgumentKind::number, "7"}, {ArgumentKind::string, "stage"}, {ArgumentKind::privateText, "+1 555 123 4567"}};
    const Diagnostics::Summary summary = {{"Messages", "1000000"}, {"Archive location", "/home/ann/Archive"}};
    const std::string text = Diagnostics::render({line}, summary, timeAt(1'781'260'200), "/home/ann");
    EXPECT_EQ(text,
              "Cobaltmere diagnostics, 2026-06-12T10:30:00Z\n"
              "Phone numbers, email addresses, names, message text, file names and folder names are removed.\n\n"
              "Messages: <phone>\n"
              "Archive location: <path>\n"
              "\n1 log line(s) from app.cobaltmere.Cobaltmere\n\n"
              "2026-06-12T09:30:00Z [error] import: run 7 failed at stage for <text: 15 characters>\n");

    const std::string empty = Diagnostics::render({}, {}, timeAt(1'781'260'200), "/home/ann");
    // With no lines the layout stays the same: the blank line after the count and the closing
    // newline meet, which gives three newlines in a row.
    EXPECT_TRUE(empty.ends_with("0 log line(s) from app.cobaltmere.Cobaltmere\n\n\n")) << empty;
}

TEST(DiagnosticsExport, SuggestsTheUTCDate) {
    // 23:59 UTC on the 12th is the 13th east of UTC; the name keeps the UTC date.
    EXPECT_EQ(DiagnosticsExport::suggestedName(timeAt(1'781'308'740)), QStringLiteral("Cobaltmere diagnostics 2026-06-12.txt"));
    // One minute later the UTC day has changed, and the suggested name changes with it.
    EXPECT_EQ(DiagnosticsExport::suggestedName(timeAt(1'781'308'800)), QStringLiteral("Cobaltmere diagnostics 2026-06-13.txt"));
}

// Collects the files it is asked to show instead of opening a file manager. Calls add up, so an
// empty list at the end means that nothing was revealed in the whole test.
class RecordingDiagnosticsRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<fs::path>& files) override { revealed.insert(revealed.end(), files.begin(), files.end()); }
    std::vector<fs::path> revealed;
};

// Follows one export from the chosen name to the revealed file, with hooks in place of the save
// dialog, the file manager and the log.
TEST(DiagnosticsExport, WritesTheReportWholeThenSaysSoAndShowsIt) {
    testsupport::TempDirectory folder;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore defaults{fs::path()};
    RecordingDiagnosticsRevealer revealer;
    const fs::path file = folder.path() / "Cobaltmere diagnostics.txt";
    {
        std::ofstream old(file);
        // 12 bytes written 10,000 times make 120,000, far more than the report. Writing over the
        // file without replacing it would leave a tail of the old text behind.
        for (int i = 0; i < 10'000; ++i) old << "OLD CONTENT ";
    }
    Diagnostics::LogLine line;
    line.date = system_clock::now();
    line.level = "info";
    line.category = "import";
    line.format = "renamed {}";
    line.arguments = {{ArgumentKind::privateText, "Ann"}};

    QString suggested;
    DiagnosticsExport::Hooks hooks;
    // Returns the path the user would pick, or an empty optional for a cancelled dialog. The
    // suggested name is kept so that it can be checked afterwards.
    hooks.chooser = [&](const QString& name) -> std::optional<fs::path> {
        suggested = name;
        return file;
    };
    // Passed as a bare pointer, so the revealer must live until the export has finished.
    hooks.revealer = &revealer;
    hooks.lines = [line] { return std::vector<Diagnostics::LogLine>{line}; };
    DiagnosticsExport::run(host, toasts, defaults, nullptr, hooks);
    // The toast may come after run has returned. It reports the finished save, so the file is read
    // after this point.
    testing::waitFor([&] { return toasts.current().has_value(); });
    EXPECT_EQ(toasts.current()->text, QStringLiteral("Diagnostics saved to Cobaltmere diagnostics.txt."));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::success);
    EXPECT_EQ(toasts.current()->seconds, 3);
    EXPECT_EQ(revealer.revealed, std::vector<fs::path>{file});
    // Just the beginning is compared, since the date that follows depends on the day the test
    // runs.
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("Cobaltmere diagnostics ")));
    const std::string text = readDiagnosticsFile(file);
    EXPECT_EQ(text.find("OLD CONTENT"), std::string::npos);
    EXPECT_NE(text.find("[info] import: renamed <text: 3 characters>"), std::string::npos) << text;
    // The host was never given an archive, and the report is still written and states that.
    EXPECT_NE(text.find("Archive state: unconfigured\n"), std::string::npos);
}

TEST(DiagnosticsExport, ACancelWritesNothingAndAFailureSaysWhy) {
    testsupport::TempDirectory folder;
    ArchiveHost host;
    ToastCenter toasts;
    SettingsStore defaults{fs::path()};
    RecordingDiagnosticsRevealer revealer;
    DiagnosticsExport::Hooks cancel;
    cancel.chooser = [](const QString&) { return std::optional<fs::path>(); };
    cancel.revealer = &revealer;
    DiagnosticsExport::run(host, toasts, defaults, nullptr, cancel);
    // A cancel gives no event to wait for. Background work is finished first and what it posted is
    // delivered second; in the other order, a toast posted by that work could be missed and the
    // check would pass wrongly.
    waitForBackgroundWork();
    testing::deliverPosted();
    EXPECT_FALSE(toasts.current().has_value());

    DiagnosticsExport::Hooks failing;
    // The folder "gone" is never created, so opening the file for writing fails.
    failing.chooser = [&](const QString&) { return std::optional<fs::path>(folder.path() / "gone" / "report.txt"); };
    failing.revealer = &revealer;
    failing.lines = [] { return std::vector<Diagnostics::LogLine>{}; };
    DiagnosticsExport::run(host, toasts, defaults, nullptr, failing);
    testing::waitFor([&] { return toasts.current().has_value(); });
    // The reason between the brackets comes from the failure itself and can differ between
    // systems, so the test pins the words around it.
    EXPECT_TRUE(toasts.current()->text.startsWith(QStringLiteral("The diagnostics file could not be written (")))
        << toasts.current()->text.toStdString();
    EXPECT_TRUE(toasts.current()->text.endsWith(QStringLiteral(").")));
    EXPECT_EQ(toasts.current()->kind, Toast::Kind::failure);
    EXPECT_EQ(toasts.current()->seconds, 6);
    // The same revealer served the cancelled and the failed export, so this covers both: a file
    // that was not written is not shown.
    EXPECT_TRUE(revealer.revealed.empty());
}

}  // namespace
}  // namespace cobaltmere::app
