#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's one log. Every line names its category and keeps its format apart from its
// arguments, each argument marked public or private, so that a diagnostics export can show the
// shape of what happened while redacting what must stay private. Message text, names, phone
// numbers, e-mail addresses and secrets are only ever private arguments.
namespace cobaltmere::logging {

enum class Level { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault".
std::string_view toText(Level level);
// The level for one of the words above; nullopt for any other text.
std::optional<Level> levelFromText(std::string_view text);

enum class Privacy { publicValue, privateValue };

// One argument of a log line.
struct Argument {
    std::string value;
    Privacy privacy = Privacy::privateValue;
};

// Arguments that may appear in a diagnostics export: counts, identifiers of rows, stage names,
// error codes, sentences the program wrote itself.
Argument publicArgument(std::string_view value);
Argument publicArgument(std::int64_t value);
// Arguments that are redacted from a diagnostics export: anything the owner or a contact wrote
// or is called, paths below the home folder, addresses.
Argument privateArgument(std::string_view value);
Argument privateArgument(std::int64_t value);

// One line as it was logged. `format` holds "{}" where each argument goes, in order.
struct LogRecord {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string subsystem;  // the bundle identifier
    // The launch that wrote the line (launchIdentifier()), so one process's lines can be told
    // apart in a log several launches share; empty in lines written before launches had one.
    std::string launch;
    std::string category;
    std::string format;
    std::vector<Argument> arguments;

    // The line with every argument in place.
    std::string rendered() const;
    // The line with each private argument written as "<private>".
    std::string redacted() const;
};

// The record as one JSON object on one line, without the newline:
// {"arguments":[{"privacy":"public","value":"3"},…],"category":"import","format":"…",
//  "launch":"<32 hex digits>","level":"info","subsystem":"app.cobaltmere.Cobaltmere",
//  "time":"2026-12-12T09:30:00.123Z"}
// "launch" is left out when the record has none.
std::string encodeJSONLine(const LogRecord& record);
// The record back from such a line; nullopt when the line is not one.
std::optional<LogRecord> decodeJSONLine(std::string_view line);

// Where records go. Implementations are safe to call from any thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Appends JSON lines to "<folder>/Cobaltmere.log". When a line would take the file past
// `maxFileBytes`, the file is renamed to "Cobaltmere.1.log" (older ones move up, the oldest
// beyond `keptFiles` is removed) and a new one begins; so the log never holds more than about
// (keptFiles + 1) × maxFileBytes. Writers in several threads or processes never interleave
// within a line. Records at or above `mirrorFrom` are also written, rendered, to stderr.
// A log that cannot be written never fails the caller: the line goes to stderr alone.
class FileLogSink final : public LogSink {
public:
    FileLogSink(std::filesystem::path folder, std::uint64_t maxFileBytes = 4 * 1024 * 1024,
                int keptFiles = 3, std::optional<Level> mirrorFrom = Level::error);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void write(const LogRecord& record) override;
    const std::filesystem::path& folder() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Keeps every record in memory, for tests.
class MemoryLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_ = makeState();
    static std::shared_ptr<State> makeState();
};

// The folder of the program's log: "$XDG_STATE_HOME/Cobaltmere", else
// "$HOME/.local/state/Cobaltmere".
std::filesystem::path defaultLogFolder();

// Sends every later record to `sink` and returns the one it replaces. With no sink installed,
// records go to a FileLogSink in defaultLogFolder(), made on first use. Safe from any thread.
std::shared_ptr<LogSink> installSink(std::shared_ptr<LogSink> sink);

// This process's launch: 32 lowercase hexadecimal digits of random, made on first use and kept
// for the life of the process. Every Logger line carries it. Safe from any thread.
const std::string& launchIdentifier();

// A category's logger: cheap to copy, safe to use from any thread.
//   Logger log("import");
//   log.info("run {} staged {} files", {publicArgument(runID), publicArgument(count)});
class Logger {
public:
    explicit Logger(std::string category);

    void log(Level level, std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void debug(std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void info(std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void notice(std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void error(std::string_view format, std::initializer_list<Argument> arguments = {}) const;
    void fault(std::string_view format, std::initializer_list<Argument> arguments = {}) const;

    const std::string& category() const { return category_; }

private:
    std::string category_;
};

}  // namespace cobaltmere::logging
