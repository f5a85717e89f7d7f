/*
 * Builds the diagnostics report: rows about the app and its archive, then this launch's recent log
 * lines. recentLines() gathers records from the log files, summary() makes the rows and render()
 * joins them into one text. Redaction takes two steps: DiagnosticsRedactor::message() judges each
 * log argument by its kind and shape, and render() then sweeps the finished text, rows included,
 * for e-mail addresses, paths and phone numbers. The patterns live as function statics, with one
 * compiled matcher for each thread.
 */
#include "Support/Diagnostics.h"

#include "Archive/Reader/MessageWording.h"
#include "BuildInfo.h"
#include "Logging/Log.h"
#include "Support/CobaltmereStorage.h"
#include "Support/InfoDictionary.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <map>
#include <set>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Characters as the owner sees them: an emoji or an accented letter counts once.
std::size_t utf8CharacterCount(std::string_view text) {
    if (text.empty()) return 0;
    // Plain ASCII without a carriage return: every byte is one character.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c != '\r'; })) return text.size();
    // ICU counts "\r\n" as a single character, which is why a carriage return rules out the
    // shortcut above.
    const icu::UnicodeString string = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator, code points are counted instead; a letter followed by a combining
    // accent then counts as two.
    if (!characters) return static_cast<std::size_t>(string.countChar32());
    // The iterator reads `string` in place, so the string has to live until the loop is done. The
    // next call gives it a new text before using it again.
    characters->setText(string);
    std::size_t count = 0;
    for (std::int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
    return count;
}

// A pattern compiled once a thread (ICU matchers may not be shared between threads).
class Pattern {
public:
    // Keeps only the pointer, so the source must outlive the object; the patterns here are built
    // from string literals.
    explicit Pattern(const char16_t* source) : source_(source) {}

    // Null when the pattern does not compile.
    icu::RegexMatcher* matcher(const icu::UnicodeString& text) const {
        // Keyed by the object's address, so a Pattern has to stay in place for as long as its
        // thread runs. A temporary one could leave its matcher to another pattern that later gets
        // the same address.
        thread_local std::map<const Pattern*, std::unique_ptr<icu::RegexMatcher>> matchers;
        auto& matcher = matchers[this];
        if (!matcher) {
            UErrorCode status = U_ZERO_ERROR;
            matcher = std::make_unique<icu::RegexMatcher>(icu::UnicodeString(source_), 0, status);
            if (U_FAILURE(status)) {
                // The entry stays null, so a pattern that does not compile is tried again at each
                // call.
                matcher.reset();
                return nullptr;
            }
        }
        // The matcher refers to `text` without copying it, so the caller must keep the string
        // alive while using the matcher. Asking again for the same pattern on this thread resets a
        // search still under way.
        matcher->reset(text);
        return matcher.get();
    }

    bool matches(std::string_view text) const {
        const icu::UnicodeString string = unicode(text);
        icu::RegexMatcher* found = matcher(string);
        if (found == nullptr) return false;
        UErrorCode status = U_ZERO_ERROR;
        // find() looks anywhere in the text; a pattern meant for the whole text has to carry its
        // own ^ and $.
        return found->find(status) && U_SUCCESS(status);
    }

    // Every match replaced by `replacement` (taken literally).
    std::string replaceAll(std::string_view text, const char16_t* replacement) const {
        const icu::UnicodeString string = unicode(text);
        icu::RegexMatcher* found = matcher(string);
        // A pattern that cannot be used leaves the text as it was.
        if (found == nullptr) return std::string(text);
        UErrorCode status = U_ZERO_ERROR;
        // The replacements ("<email>", "<path>") hold no "$" or "\\", so they are taken as written.
        const icu::UnicodeString result = found->replaceAll(icu::UnicodeString(replacement), status);
        return U_FAILURE(status) ? std::string(text) : utf8(result);
    }

private:
    const char16_t* source_;
};

// The shapes of technical values that token() lets through whole: a UUID, 16 to 64 lower-case hex
// digits, snake_case, camelCase, a reversed domain name with at least two further parts, and a
// plain number. A single lower-case word such as "holiday" fits none of them, so it needs an entry
// in vocabulary() to pass.
const std::array<Pattern, 6>& tokenShapes() {
    static const std::array<Pattern, 6> shapes = {
        Pattern(u"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"),
        Pattern(u"^[0-9a-f]{16,64}$"),
        Pattern(u"^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$"),
        Pattern(u"^[a-z]+(?:[A-Z][a-z0-9]+)+$"),
        Pattern(u"^(?:com|io|org|net)(?:\\.[a-z0-9-]+){2,}$"),
        Pattern(u"^-?[0-9]+(?:\\.[0-9]+)?$"),
    };
    return shapes;
}

const Pattern& emailPattern() {
    static const Pattern pattern(u"[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}");
    return pattern;
}

// The characters a path runs on for: everything but white space, quotes and the punctuation
// that usually ends a path in a sentence.
#define COBALTMERE_PATH_TAIL u"[^\\s\"'<>,;)]+"

const Pattern& macPathPattern() {
    static const Pattern pattern(u"(?:/Users|/Volumes|/private/var/folders)/" COBALTMERE_PATH_TAIL);
    return pattern;
}

const Pattern& homeRelativePattern() {
    static const Pattern pattern(u"~/" COBALTMERE_PATH_TAIL);
    return pattern;
}

// Linux keeps people's files under the home folders, root's folder, removable media, mount
// points and the temporary folders; each names the owner's folders as surely as /Users does.
const Pattern& linuxPathPattern() {
    // The lookbehind keeps "/srv/home/x" from matching in its middle. The second branch takes a
    // bare folder such as "/tmp" when a space, a quote, closing punctuation or the end follows,
    // but not "/tmpfiles".
    static const Pattern pattern(
        u"(?<![\\w.~-])(?:/home|/root|/media|/mnt|/run/media|/tmp|/var/tmp)(?:/" COBALTMERE_PATH_TAIL u"|(?=[\\s\"'<>,;)]|$))");
    return pattern;
}

const Pattern& phonePattern() {
    // Takes at least seven characters from first to last digit, not seven digits: "1 2 3 4" fits
    // too, so redactPhoneNumbers() counts the digits afterwards. The conditions at both ends
    // refuse a match beside letters, hyphens, slashes or colons, which lets a stamp such as
    // 2024-03-04T09:05:07Z stand.
    static const Pattern pattern(u"(?<![\\w\\-/:.])\\+?\\(?\\d[\\d \\t().\\-]{5,}\\d\\)?(?![\\w\\-/:])");
    return pattern;
}

const Pattern& calendarDatePattern() {
    static const Pattern pattern(u"^\\d{4}-\\d{2}-\\d{2}$");
    return pattern;
}

std::string levelText(logging::Level level) { return std::string(logging::toText(level)); }

Diagnostics::LogLine lineOf(const logging::LogRecord& record) {
    Diagnostics::LogLine line;
    line.date = record.time;
    line.level = levelText(record.level);
    line.category = record.category;
    line.format = record.format;
    // An argument logged as public still has to pass token(), as the kind `string`; one with
    // another privacy is reduced to its length.
    for (const logging::Argument& argument : record.arguments) {
        using Kind = Diagnostics::LogLine::Argument::Kind;
        line.arguments.push_back({argument.privacy == logging::Privacy::publicValue ? Kind::string : Kind::privateText,
                                  argument.value});
    }
    return line;
}

// The log's files, oldest first: "Cobaltmere.N.log" from the highest N down, then "Cobaltmere.log".
std::vector<fs::path> logFiles(const fs::path& folder) {
    std::vector<std::pair<int, fs::path>> numbered;
    std::error_code error;
    // With an error code instead of exceptions, a missing folder gives an empty list, and an error
    // on the way ends the walk with the files found so far.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name == "Cobaltmere.log") {
            // Generation 0 sorts the current file behind the numbered ones.
            numbered.emplace_back(0, entry->path());
            continue;
        }
        static constexpr std::string_view prefix = "Cobaltmere.", suffix = ".log";
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // At most six digits, so std::stoi() cannot overflow. "Cobaltmere.12.log" leaves "12",
        // while "Cobaltmere.old.log" is passed over.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        numbered.emplace_back(std::stoi(digits), entry->path());
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> files;
    for (auto& [generation, file] : numbered) files.push_back(std::move(file));
    return files;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string onOff(bool value) { return value ? "on" : "off"; }

std::string stateName(ArchiveHost::State::Kind kind) {
    using Kind = ArchiveHost::State::Kind;
    switch (kind) {
    case Kind::unconfigured: return "unconfigured";
    case Kind::opening: return "opening";
    case Kind::needsSetup: return "needsSetup";
    case Kind::open: return "open";
    case Kind::failed: return "failed";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new kind is not handled.
    return "unconfigured";
}

std::string textEntry(const QVariantMap& info, const char* key) {
    const QVariant value = info.value(QString::fromUtf8(key));
    // A missing entry and one that is not a string both give an empty text, for which summary()
    // has its own wording.
    return value.typeId() == QMetaType::QString ? value.toString().toStdString() : std::string();
}

}  // namespace

// MARK: the redactor

namespace DiagnosticsRedactor {

// Words that token() prints as they are. The comparison is exact, so "failed" passes and "Failed"
// does not. A word added here becomes readable wherever it is logged as a public value, so it must
// not be one that could name a person or their content.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "running", "completed", "failed", "cancelled", "discover", "unlock", "stage", "contacts", "handles",
        "messages", "attachments", "stats", "finish", "info", "warning", "error", "open", "opening",
        "needsSetup", "probe", "finder", "custom", "on", "off", "true", "false", "yes", "no", "ok", "none",
        "verified", "missing", "hidden", "encrypted", "plain",
    };
    return words;
}

std::string lengthOnly(std::string_view text) {
    return "<text: " + std::to_string(utf8CharacterCount(text)) + " characters>";
}

std::string token(std::string_view text) {
    // Comes before the shapes, so a long text is reduced even if it would fit one of them.
    if (utf8CharacterCount(text) > 64) return lengthOnly(text);
    // std::less<> lets the set be searched with a string_view, without making a string for each
    // lookup.
    static const std::set<std::string, std::less<>> words(vocabulary().begin(), vocabulary().end());
    if (words.contains(text)) return std::string(text);
    // Shapes are ASCII: anything else cannot match, and is not worth a pattern's time.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c > 0; })) {
        for (const Pattern& shape : tokenShapes()) {
            if (shape.matches(text)) return std::string(text);
        }
    }
    // The way out for whatever was not recognised, including a text whose pattern failed to
    // compile.
    return lengthOnly(text);
}

// Fills the format's "{}" places in order, each argument according to its kind. "read {} of {}"
// with the string "failed" and the private text "abc" gives "read failed of <text: 3 characters>".
// Without a format there is no telling fixed words from personal ones, so the whole message is
// withheld.
std::string message(const Diagnostics::LogLine& line) {
    if (!line.format) return "<message withheld: " + std::to_string(utf8CharacterCount(line.message)) + " characters>";
    const std::string& format = *line.format;
    std::string out;
    out.reserve(format.size() + 16 * line.arguments.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Only "{}" is a placeholder; a brace on its own is copied like other text.
        if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}') {
            ++i;
            // More places than arguments: the rest are marked. Arguments beyond the last place are
            // dropped.
            if (next >= line.arguments.size()) {
                out += "<value>";
                continue;
            }
            const auto& argument = line.arguments[next++];
            using Kind = Diagnostics::LogLine::Argument::Kind;
            switch (argument.kind) {
            case Kind::number: out += argument.text; break;
            case Kind::string: out += token(argument.text); break;
            case Kind::privateText: out += lengthOnly(argument.text); break;
            case Kind::other: out += "<value>"; break;
            }
        } else {
            out += format[i];
        }
    }
    return out;
}

std::string redactPhoneNumbers(std::string_view text) {
    const icu::UnicodeString string = unicode(text);
    icu::RegexMatcher* matcher = phonePattern().matcher(string);
    if (matcher == nullptr) return std::string(text);
    // Positions are gathered first and refer to `string`, which stays unchanged; the edits go into
    // `result`.
    std::vector<std::pair<std::int32_t, std::int32_t>> matches;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        matches.emplace_back(start, end);
    }
    icu::UnicodeString result = string;
    // From the last to the first, so a replacement never moves a match still to come.
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        const icu::UnicodeString found = string.tempSubStringBetween(match->first, match->second);
        // A date such as 2024-03-04 has eight digits and fits the phone pattern, so it is let off
        // before the digits are counted.
        if (calendarDatePattern().matches(utf8(found))) continue;
        int digits = 0;
        for (std::int32_t i = 0; i < found.length(); i = found.moveIndex32(i, 1)) {
            if (u_isdigit(found.char32At(i))) ++digits;
        }
        // Seven digits or more make a phone number: "555-0100" is replaced, while "10.20.30" with
        // its six stays.
        if (digits > 6) result.replace(match->first, match->second - match->first, icu::UnicodeString(u"<phone>"));
    }
    return utf8(result);
}

std::string redactAddressesAndPaths(std::string_view text, const fs::path& home) {
    std::string result = emailPattern().replaceAll(text, u"<email>");
    // The owner's home folder first, wherever it lies, with whatever path runs on from it.
    const std::string homeText = home.lexically_normal().string();
    // An empty or relative home, or "/" itself, is skipped: a pattern made from "/" would not
    // single out the owner's folder.
    if (homeText.size() > 1 && homeText.front() == '/') {
        std::string trimmed = homeText;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        // \Q starts literal text, so dots, brackets and the like in the folder's name are not read
        // as pattern signs.
        icu::UnicodeString source(u"(?<![\\w.~-])\\Q");
        icu::UnicodeString quoted = unicode(trimmed);
        // "\E" inside the home path would end the quoting early.
        quoted.findAndReplace(icu::UnicodeString(u"\\E"), icu::UnicodeString(u"\\E\\\\E\\Q"));
        // The home "/srv/a\Eb" is now written /srv/a\E\\E\Qb: the quoting ends, an escaped
        // backslash and an E follow, and the quoting starts again.
        source += quoted;
        // The closing lookahead demands that the folder's name ends here, so the home "/srv/box"
        // does not match the start of "/srv/boxes".
        source += icu::UnicodeString(u"\\E(?:/" COBALTMERE_PATH_TAIL u")?(?![^\\s\"'<>,;)/])");
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher matcher(source, 0, status);
        if (U_SUCCESS(status)) {
            const icu::UnicodeString input = unicode(result);
            matcher.reset(input);
            const icu::UnicodeString replaced = matcher.replaceAll(icu::UnicodeString(u"<path>"), status);
            // If the home pattern fails, the text goes on unchanged to the fixed patterns below.
            if (U_SUCCESS(status)) result = utf8(replaced);
        }
    }
    // These catch paths outside the owner's home. The "<path>" marks already set hold no slash or
    // tilde, so they are not matched again.
    result = macPathPattern().replaceAll(result, u"<path>");
    result = homeRelativePattern().replaceAll(result, u"<path>");
    result = linuxPathPattern().replaceAll(result, u"<path>");
    return result;
}

}  // namespace DiagnosticsRedactor

// MARK: the report

namespace Diagnostics {

std::vector<LogLine> recentLines(const fs::path& logFolder, std::string_view launch, double hours,
                                 std::chrono::system_clock::time_point now) {
    const auto since = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(hours * 3600.0));
    // Lines of other launches are most of a long log: a line that does not hold this launch's
    // identifier is passed over before it is decoded.
    const std::string launchField = "\"launch\":\"" + std::string(launch) + "\"";
    std::vector<LogLine> lines;
    for (const fs::path& file : logFiles(logFolder)) {
        std::ifstream in(file, std::ios::binary);
        for (std::string text; std::getline(in, text);) {
            // An empty launch identifier matches nothing, so the result is then empty.
            if (launch.empty() || text.find(launchField) == std::string::npos) continue;
            const auto record = logging::decodeJSONLine(text);
            // Compared again after decoding, since the field's text could also occur elsewhere in
            // a line. Lines that do not decode, such as one cut short, are skipped.
            if (!record || record->launch != launch || record->subsystem != buildinfo::kBundleIdentifier) continue;
            if (record->time < since) continue;
            // Files come oldest first and lines are taken from the top, so the result keeps the
            // order of writing.
            lines.push_back(lineOf(*record));
        }
    }
    return lines;
}

std::vector<LogLine> recentLines(double hours, std::chrono::system_clock::time_point now) {
    return recentLines(logging::defaultLogFolder(), logging::launchIdentifier(), hours, now);
}

// Copies out what the report needs, so that summary() can work from plain values without a host.
ArchiveFacts ArchiveFacts::of(const ArchiveHost& host) {
    return ArchiveFacts{host.state().kind(), host.root(), host.stats(), host.lastRun()};
}

Summary summary(const ArchiveFacts& archive, const SettingsStore& defaults, const QVariantMap& info,
                const std::string& operatingSystem) {
    Summary rows;
    const std::string version = textEntry(info, "CFBundleShortVersionString");
    const std::string build = textEntry(info, "CFBundleVersion");
    rows.emplace_back("App version", (version.empty() ? "?" : version) + " (" + (build.empty() ? "?" : build) + ")");
    const std::string commit = textEntry(info, "CobaltmereSourceCommit");
    rows.emplace_back("Source commit", commit.empty() ? "development build" : commit);
    rows.emplace_back("Operating system", operatingSystem);
    rows.emplace_back("Archive state", stateName(archive.state));
    std::string location = "none";
    if (archive.root) {
        const fs::path standard = CobaltmereStorage::archiveRoot(CobaltmereStorage::Redirect::none()).lexically_normal();
        // Both paths are normalised before comparing, so "a/./b" equals "a/b". Only the kind of
        // place is reported, not the path itself.
        location = archive.root->lexically_normal() == standard ? "default" : "chosen folder";
    }
    rows.emplace_back("Archive location", location);
    // The stored words name the Mac's Finder; the report says which folder they stand for here.
    const bool chosenBackups = defaults.string("import.backupSource").value_or("finder") == "custom";
    rows.emplace_back("Backup source", chosenBackups ? "chosen folder" : "usual folder");
    // A setting that was never stored is reported with the value given here: watching on, the two
    // below it off.
    rows.emplace_back("Watch for new backups", onOff(defaults.boolean("import.watchForBackups").value_or(true)));
    rows.emplace_back("Import automatically", onOff(defaults.boolean("import.autoImport").value_or(false)));
    rows.emplace_back("Crash reports", onOff(defaults.boolean("privacy.sendCrashReports").value_or(false)));
    // Without statistics these rows are missing altogether, rather than shown as zeros.
    if (archive.stats) {
        const archive::ArchiveStats& stats = *archive.stats;
        rows.emplace_back("Messages", decimal(stats.messages));
        rows.emplace_back("Conversations", decimal(stats.conversations));
        rows.emplace_back("Attachments", decimal(stats.attachments) + " (" + decimal(stats.attachmentsVerified) +
                                             " verified, " + decimal(stats.attachmentsMissing) + " missing, " +
                                             decimal(stats.attachmentsNotOnThisMac) +
                                             linuxWording(QStringLiteral(" not downloaded on this Mac)")).toStdString());
        rows.emplace_back("Database size", archive::MessageWording::bytes(stats.databaseBytes));
        rows.emplace_back("Imports", decimal(stats.imports));
    }
    if (archive.lastRun) {
        const archive::ImportRunSummary& run = *archive.lastRun;
        // A completed run with 1200 messages and two kinds of problem reads "completed, 1200 read,
        // problems 2 badDate, 1 noHandle".
        std::string value = run.status + ", " + decimal(run.messagesRead.value_or(0)) + " read, problems ";
        bool first = true;
        // A map keeps its names in ascending order already.
        for (const auto& [name, count] : run.problemCounts) {
            if (!first) value += ", ";
            first = false;
            value += decimal(count) + " " + name;
        }
        rows.emplace_back("Last import", value);
    }
    return rows;
}

Summary summary(const ArchiveHost& host, const SettingsStore& defaults) {
    return summary(ArchiveFacts::of(host), defaults, infoDictionary(), operatingSystemText());
}

std::string operatingSystemText() {
    std::string name;
    // The second file is read only when the first is missing or gives no name.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            // "PRETTY_NAME=" is 12 characters long. From PRETTY_NAME="Debian GNU/Linux 12" this
            // leaves the quoted name, and the next step takes off the quotes if both ends have the
            // same one.
            name = line.substr(12);
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
                name = name.substr(1, name.size() - 2);
            }
            break;
        }
        if (!name.empty()) break;
    }
    struct utsname system {};
    // uname() returns 0 on success; otherwise the bare word "Linux" stands in for the kernel.
    const std::string kernel = ::uname(&system) == 0 ? std::string(system.sysname) + " " + system.release : "Linux";
    return name.empty() ? kernel : name + ", " + kernel;
}

std::string isoDate(std::chrono::system_clock::time_point date) {
    // floor() goes to the earlier second even before 1970: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z, not the epoch itself.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm parts{};
    // The _r form writes into `parts` instead of a buffer shared by the whole process, so threads
    // do not disturb each other.
    gmtime_r(&seconds, &parts);
    char text[96];
    // tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string render(const std::vector<LogLine>& lines, const Summary& summary,
                   std::chrono::system_clock::time_point now, const fs::path& home) {
    std::string text;
    text += "Cobaltmere diagnostics, " + isoDate(now) + "\n";
    text += std::string(kRemovedSentence) + "\n\n";
    for (const auto& [label, value] : summary) text += label + ": " + value + "\n";
    text += "\n" + std::to_string(lines.size()) + " log line(s) from " + buildinfo::kBundleIdentifier + "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line break goes between log lines only; the one that ends the report is added after
        // redaction.
        if (i > 0) text += "\n";
        const LogLine& line = lines[i];
        text += isoDate(line.date) + " [" + line.level + "] " + line.category + ": " + DiagnosticsRedactor::message(line);
    }
    // No pattern reaches across a line end, so each line is redacted alone, and only by the
    // passes its characters could need: most log lines hold no "@", no path and few digits.
    const std::string homeText = home.string();
    std::string redacted;
    redacted.reserve(text.size() + 64);
    std::size_t start = 0;
    // `<=` lets an empty last piece through, which occurs when the text ends in a line break
    // because there are no log lines. The loop then leaves by the break below.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        // The address and path patterns all need an "@", a "/" or a "~", so a line with none of
        // these can skip them. A new pattern without such a character would have to widen this
        // test.
        const bool mayHoldPath = line.find_first_of("@/~") != std::string::npos ||
                                 (!homeText.empty() && line.find(homeText) != std::string::npos);
        if (mayHoldPath) line = DiagnosticsRedactor::redactAddressesAndPaths(line, home);
        // The same limit as in redactPhoneNumbers(), which replaces nothing with six digits or
        // fewer. The two must change together: if only the limit there were lowered, shorter
        // numbers would be missed here.
        if (std::count_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }) > 6) {
            line = DiagnosticsRedactor::redactPhoneNumbers(line);
        }
        redacted += line;
        if (end == text.size()) break;
        redacted += '\n';
        start = end + 1;
    }
    redacted += "\n";
    return redacted;
}

std::string render(const std::vector<LogLine>& lines, const Summary& summary,
                   std::chrono::system_clock::time_point now) {
    return render(lines, summary, now, CobaltmereStorage::homeFolder());
}

}  // namespace Diagnostics

}  // namespace cobaltmere::app
