#pragma once

#include "App/ArchiveHost.h"
#include "Archive/Reader/FigureModels.h"

#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// The diagnostics report: a plain text the owner reads before sending it by hand. It holds a
// header, a summary of the application and the open archive, and this launch's own log lines of
// a recent window, with phone numbers, e-mail addresses, names, message text, file names and
// folder names removed. Nothing here uses the network. Nothing here throws.
namespace Diagnostics {

// One line of our log as the report sees it.
struct LogLine {
    struct Argument {
        enum class Kind {
            number,       // a numeric value; `text` is its decimal text
            string,       // a value the program marked public; `text` is it, tested by the redactor
            privateText,  // a value the program marked private; only its length is ever used
            other,        // a value of no known kind
        };
        Kind kind = Kind::other;
        std::string text;
        bool operator==(const Argument&) const = default;
    };

    std::chrono::system_clock::time_point date;
    // "debug", "info", "notice", "error", "fault", or "-" for any other level.
    std::string level;
    std::string category;
    // The program's own fixed text, "{}" where each argument goes; when absent the message is
    // withheld.
    std::optional<std::string> format;
    std::vector<Argument> arguments;
    // The composed message; only its length is ever used.
    std::string message;
    bool operator==(const LogLine&) const = default;
};

using Summary = std::vector<std::pair<std::string, std::string>>;

// The lines of our JSON-lines log in `logFolder` ("Cobaltmere.log" and its rotated
// "Cobaltmere.N.log", oldest first) written by launch `launch` of this application no earlier
// than `hours` before `now`. Lines of other launches, other programs and lines that do not
// decode are skipped; an unreadable folder gives none. Safe on any thread.
std::vector<LogLine> recentLines(const std::filesystem::path& logFolder, std::string_view launch, double hours,
                                 std::chrono::system_clock::time_point now);
// The same for this process's own log and launch.
std::vector<LogLine> recentLines(double hours, std::chrono::system_clock::time_point now);

// What the summary reads of the archive host, copied on the GUI thread.
struct ArchiveFacts {
    ArchiveHost::State::Kind state = ArchiveHost::State::Kind::unconfigured;
    std::optional<std::filesystem::path> root;
    std::optional<archive::ArchiveStats> stats;
    std::optional<archive::ImportRunSummary> lastRun;
    static ArchiveFacts of(const ArchiveHost& host);
};

// The summary rows, labels and values, in the report's order. `info` is the build's information
// table (Support/InfoDictionary.h); `operatingSystem` names the distribution and kernel.
// Settings are read from `defaults` alone.
Summary summary(const ArchiveFacts& archive, const SettingsStore& defaults, const QVariantMap& info,
                const std::string& operatingSystem);
// The same for the host and this build and machine. GUI thread (it reads the host).
Summary summary(const ArchiveHost& host, const SettingsStore& defaults);

// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64": the distribution's name from
// os-release and the kernel's release; "Linux" and the release when os-release has no name.
std::string operatingSystemText();

// What the report leaves out, as its header and the save dialog say it.
inline constexpr const char* kRemovedSentence =
    "Phone numbers, email addresses, names, message text, file names and folder names are removed.";

// The report text. `home` is the owner's home folder, removed wherever it appears.
std::string render(const std::vector<LogLine>& lines, const Summary& summary,
                   std::chrono::system_clock::time_point now, const std::filesystem::path& home);
// The same with this user's home folder.
std::string render(const std::vector<LogLine>& lines, const Summary& summary,
                   std::chrono::system_clock::time_point now);

// A date as the report writes it: "2026-06-12T09:30:00Z".
std::string isoDate(std::chrono::system_clock::time_point date);

}  // namespace Diagnostics

// What of a log line may appear in the report: the format is the program's own and is copied;
// each value put into it is replaced unless it is a number, a word of a fixed vocabulary, or a
// text of a few harmless shapes (identifiers, digests, UUIDs). Safe on any thread.
namespace DiagnosticsRedactor {

// The 35 words that pass unchanged, compared exactly.
const std::vector<std::string>& vocabulary();
// The redacted message of one line.
std::string message(const Diagnostics::LogLine& line);
// A public value itself, or "<text: N characters>" (N in characters as the owner sees them).
std::string token(std::string_view text);
// "<text: N characters>" for a text of N characters.
std::string lengthOnly(std::string_view text);
// The text with every run of seven or more digits that reads as a phone number replaced by
// "<phone>"; calendar dates and numbers of six digits or fewer stay.
std::string redactPhoneNumbers(std::string_view text);
// The text with e-mail addresses replaced by "<email>" and paths that can name the owner's
// files or folders by "<path>": the Mac's user, volume and private temporary folders, "~/",
// and on Linux the home folders, root's folder, the media and mount folders, the temporary
// folders and `home` wherever it appears.
std::string redactAddressesAndPaths(std::string_view text, const std::filesystem::path& home);

}  // namespace DiagnosticsRedactor

}  // namespace cobaltmere::app
