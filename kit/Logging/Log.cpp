/*
 * Turns log calls into records and stores them as JSON lines in a file that several processes may
 * share. Logger::log() fills in time, launch and category and passes the record to the installed
 * sink; if there is none, a FileLogSink in the default folder is made on first use. That sink
 * appends under its own mutex and a file lock, rotates by size, and falls back to stderr when the
 * append fails. The JSON line holds private values together with their privacy mark, while the
 * stderr copy masks them. decodeJSONLine() turns a stored line back into a record.
 */
#include "Logging/Log.h"

#include "BuildInfo.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cobaltmere::logging {
namespace {

constexpr std::string_view kPrivateMark = "<private>";
constexpr std::string_view kLogName = "Cobaltmere";

// Fills each "{}" with the next argument, left to right. With one public argument 3, "Copied {} of
// {}" becomes "Copied 3 of {}": placeholders without an argument stay as text, and surplus
// arguments are left out. Inserted values are not scanned again, so a "{}" inside a value takes no
// argument.
std::string render(const LogRecord& record, bool redact) {
    std::string out;
    out.reserve(record.format.size() + 16 * record.arguments.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < record.format.size(); ++i) {
        if (record.format[i] == '{' && i + 1 < record.format.size() && record.format[i + 1] == '}' &&
            next < record.arguments.size()) {
            const Argument& argument = record.arguments[next++];
            if (redact && argument.privacy == Privacy::privateValue) {
                out += kPrivateMark;
            } else {
                out += argument.value;
            }
            // Steps over the closing brace; the loop's own increment passes the opening one.
            ++i;
        } else {
            out += record.format[i];
        }
    }
    return out;
}

std::string formatTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    // The cast to seconds rounds towards zero, so times before 1970 leave a negative rest. For 250
    // ms before the epoch, seconds is 0 and millis -250; borrowing a second gives -1 and 750,
    // printed as 1969-12-31T23:59:59.750Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    char text[64];
    // A year outside four digits would change the length of the text, and parseTime() accepts
    // exactly 24 characters; the fallback has that length too.
    if (gmtime_r(&whole, &parts) == nullptr || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) {
        return "0000-00-00T00:00:00.000Z";
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// Reads back what formatTime() writes. All eight conversions must succeed and the last character
// must be Z.
std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& text) {
    int year, month, day, hour, minute, second, millis;
    char zone = 0;
    if (text.size() != 24 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute,
                    &second, &millis, &zone) != 8 ||
        zone != 'Z') {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm takes the parts as UTC, matching gmtime_r above; mktime would shift the time by the
    // local zone.
    const std::time_t whole = timegm(&parts);
    return std::chrono::system_clock::time_point(std::chrono::seconds(whole)) + std::chrono::milliseconds(millis);
}

// A write may take part of the bytes or be interrupted by a signal, so it goes on from where it
// stopped. Any other error drops the rest silently: this serves stderr, where there is nowhere
// left to report to.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Uses redacted(), so private values appear as the mark here. The line is put together first so
// that it normally goes out in one write and does not mix with other output.
void mirrorToStderr(const LogRecord& record) {
    std::string line;
    line.append(kLogName).append("[").append(record.category).append("] ");
    line.append(toText(record.level)).append(": ").append(record.redacted()).append("\n");
    writeAll(STDERR_FILENO, line);
}

// Neither is ever destroyed: a thread the process does not wait for may log while the process
// ends, after its static objects have begun to go.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<LogSink>& installedSink() {
    static auto* sink = new std::shared_ptr<LogSink>;
    return *sink;
}

// Returns a shared pointer rather than a reference: the caller writes after the mutex is released,
// and the sink stays alive even if installSink() replaces it meanwhile.
std::shared_ptr<LogSink> currentSink() {
    std::lock_guard lock(sinkMutex());
    auto& sink = installedSink();
    if (!sink) {
        sink = std::make_shared<FileLogSink>(defaultLogFolder());
    }
    return sink;
}

}  // namespace

// These words are stored in the log and read back by levelFromText(); changing one makes lines
// already written with it undecodable.
std::string_view toText(Level level) {
    switch (level) {
        case Level::debug: return "debug";
        case Level::info: return "info";
        case Level::notice: return "notice";
        case Level::error: return "error";
        case Level::fault: return "fault";
    }
    return "info";
}

std::optional<Level> levelFromText(std::string_view text) {
    for (Level level : {Level::debug, Level::info, Level::notice, Level::error, Level::fault}) {
        if (toText(level) == text) {
            return level;
        }
    }
    return std::nullopt;
}

// Numbers become text at once, so a decoded argument is text whatever type it was logged with.
Argument publicArgument(std::string_view value) { return {std::string(value), Privacy::publicValue}; }
Argument publicArgument(std::int64_t value) { return {std::to_string(value), Privacy::publicValue}; }
Argument privateArgument(std::string_view value) { return {std::string(value), Privacy::privateValue}; }
Argument privateArgument(std::int64_t value) { return {std::to_string(value), Privacy::privateValue}; }

std::string LogRecord::rendered() const { return render(*this, false); }
std::string LogRecord::redacted() const { return render(*this, true); }

// One record must stay one line for the reader: the negative indent keeps the JSON compact, and
// line breaks inside strings are escaped by the encoder. The caller adds the closing newline.
std::string encodeJSONLine(const LogRecord& record) {
    nlohmann::json arguments = nlohmann::json::array();
    for (const Argument& argument : record.arguments) {
        arguments.push_back({{"privacy", argument.privacy == Privacy::publicValue ? "public" : "private"},
                             {"value", argument.value}});
    }
    nlohmann::json line = {
        {"arguments", std::move(arguments)}, {"category", record.category}, {"format", record.format},
        {"level", std::string(toText(record.level))}, {"subsystem", record.subsystem},
        {"time", formatTime(record.time)},
    };
    // Left out when empty; decodeJSONLine() accepts lines without it and leaves the field empty.
    if (!record.launch.empty()) line["launch"] = record.launch;
    // Text that is not UTF-8 (a path, a byte the caller did not check) is kept as replacement
    // characters rather than losing the line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LogRecord> decodeJSONLine(std::string_view line) {
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // ends in nullopt below.
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    // at() throws on a missing key and get() on a wrong type; both land in the catch, so a line is
    // decoded whole or not at all.
    try {
        LogRecord record;
        const auto level = levelFromText(value.at("level").get<std::string>());
        const auto time = parseTime(value.at("time").get<std::string>());
        if (!level || !time) {
            return std::nullopt;
        }
        record.level = *level;
        record.time = *time;
        record.subsystem = value.at("subsystem").get<std::string>();
        record.category = value.at("category").get<std::string>();
        record.format = value.at("format").get<std::string>();
        if (const auto launch = value.find("launch"); launch != value.end()) record.launch = launch->get<std::string>();
        for (const auto& argument : value.at("arguments")) {
            const std::string privacy = argument.at("privacy").get<std::string>();
            if (privacy != "public" && privacy != "private") {
                return std::nullopt;
            }
            record.arguments.push_back({argument.at("value").get<std::string>(),
                                        privacy == "public" ? Privacy::publicValue : Privacy::privateValue});
        }
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// What a FileLogSink works on. The mutex covers fd among the threads of this process, and the
// functions that open, close, rotate and append expect write() to hold it; flock does the same job
// between processes.
struct FileLogSink::State {
    std::filesystem::path folder;
    std::uint64_t maxFileBytes;
    int keptFiles;
    std::optional<Level> mirrorFrom;
    std::mutex mutex;
    int fd = -1;

    // Generation 0 is the live Cobaltmere.log; Cobaltmere.1.log is the most recently rotated, and
    // higher numbers are older.
    std::filesystem::path file(int generation) const {
        if (generation == 0) {
            return folder / (std::string(kLogName) + ".log");
        }
        return folder / (std::string(kLogName) + "." + std::to_string(generation) + ".log");
    }

    // Closing also gives up the flock held through this descriptor; append() relies on that when
    // it retries.
    void closeFile() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    bool openFile() {
        if (fd >= 0) {
            return true;
        }
        // Errors are passed over here because a folder that cannot be used shows up as a failed
        // open.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
        // O_APPEND puts each write at the current end even when other processes have written
        // since, O_NOFOLLOW refuses a symbolic link in place of the log file, and O_CLOEXEC keeps
        // the descriptor out of programs started from here.
        fd = ::open(file(0).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        return fd >= 0;
    }

    // Another process may have rotated the file since it was opened here.
    bool stillCurrent() const {
        // A rename keeps the inode, so after a rotation elsewhere fd still points at what is now
        // Cobaltmere.1.log while the live name leads to another file or none. Equal device and
        // inode mean both are the same file.
        struct stat opened {}, named {};
        return ::fstat(fd, &opened) == 0 && ::stat(file(0).c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
               opened.st_ino == named.st_ino;
    }

    // Works from the oldest to the newest, since a rename replaces its target. With keptFiles 3,
    // .3 is removed, .2 becomes .3, .1 becomes .2 and the live file becomes .1. With 0 the live
    // file is simply deleted. Errors are passed over because older generations may not exist yet.
    void rotate() {
        std::error_code ignored;
        std::filesystem::remove(file(keptFiles), ignored);
        for (int generation = keptFiles - 1; generation >= 0; --generation) {
            std::filesystem::rename(file(generation), file(generation + 1), ignored);
        }
        if (keptFiles <= 0) {
            std::filesystem::remove(file(0), ignored);
        }
    }

    // Adds one line to the live file, rotating first if it would not fit. False means the line was
    // not written whole, which makes write() send the record to stderr.
    bool append(const std::string& line) {
        // Under many writers the file can be rotated between opening and locking it more than once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!openFile()) {
                return false;
            }
            // The lock spans the size check, any rotation and the write, so that writers in other
            // processes neither rotate twice nor write into a file that is being moved away.
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    break;
                }
            }
            // Checked after locking, because the wait for the lock is just when another process
            // may have rotated the file.
            if (!stillCurrent()) {
                closeFile();
                continue;
            }
            struct stat status {};
            // With a limit of 1000 and 950 bytes in the file, a line of 50 still fits and one of
            // 60 causes a rotation. An empty file takes a line of any length; without that
            // condition, a line longer than the limit would rotate again on each attempt.
            if (::fstat(fd, &status) == 0 && status.st_size > 0 &&
                static_cast<std::uint64_t>(status.st_size) + line.size() > maxFileBytes) {
                rotate();
                // fd now belongs to the file that was moved away. Closing it releases the lock,
                // and the next attempt opens the new live file and repeats the checks under its
                // lock.
                closeFile();
                continue;
            }
            const ssize_t written = ::write(fd, line.data(), line.size());
            ::flock(fd, LOCK_UN);
            // A short write counts as a failure, not something to continue, so the record also
            // goes to stderr.
            return written == static_cast<ssize_t>(line.size());
        }
        return false;
    }
};

FileLogSink::FileLogSink(std::filesystem::path folder, std::uint64_t maxFileBytes, int keptFiles,
                         std::optional<Level> mirrorFrom)
    : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    state_->maxFileBytes = maxFileBytes;
    state_->keptFiles = keptFiles < 0 ? 0 : keptFiles;
    state_->mirrorFrom = mirrorFrom;
}

FileLogSink::~FileLogSink() { state_->closeFile(); }

void FileLogSink::write(const LogRecord& record) {
    // Encoded before the lock is taken, which keeps the time other threads wait down to the file
    // work.
    const std::string line = encodeJSONLine(record) + "\n";
    bool written;
    {
        std::lock_guard lock(state_->mutex);
        written = state_->append(line);
    }
    // Mirrors a record that could not be stored, or one at or above mirrorFrom; the comparison
    // relies on the order of the Level values. The mutex is already released, so a slow stderr
    // does not hold up other writers.
    if (!written || (state_->mirrorFrom && record.level >= *state_->mirrorFrom)) {
        mirrorToStderr(record);
    }
}

// Needs no lock: the folder is set in the constructor and not changed afterwards.
const std::filesystem::path& FileLogSink::folder() const { return state_->folder; }

struct MemoryLogSink::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

std::shared_ptr<MemoryLogSink::State> MemoryLogSink::makeState() { return std::make_shared<State>(); }

void MemoryLogSink::write(const LogRecord& record) {
    std::lock_guard lock(state_->mutex);
    state_->records.push_back(record);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<LogRecord> MemoryLogSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

void MemoryLogSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

std::filesystem::path defaultLogFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as it would make the log's place depend on the working
    // directory. Without a usable value, HOME=/home/user gives /home/user/.local/state/Cobaltmere,
    // and a missing or empty HOME puts the same path under /tmp.
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / kLogName;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".local" / "state" / kLogName;
}

// Returns the sink that was in place so that the caller can put it back. That is null if none was
// installed or made yet; installing null makes the next record create the default file sink.
std::shared_ptr<LogSink> installSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    auto previous = std::move(installedSink());
    installedSink() = std::move(sink);
    return previous;
}

// Made once, on first use, and the same for the rest of the process: 16 bytes written as 32 hex
// digits.
const std::string& launchIdentifier() {
    // Never destroyed, like the sink: every record carries it.
    static const std::string& identifier = *new std::string([] {
        unsigned char bytes[16] = {};
        std::size_t filled = 0;
        // getrandom may be interrupted or deliver fewer bytes than asked for, so it is called
        // until all 16 are there or a real error ends the loop.
        while (filled < sizeof bytes) {
            const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        if (filled < sizeof bytes) {
            // Without the kernel's random, the process id and the clock still set this launch
            // apart from the others that share the log.
            const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
            const auto pid = static_cast<std::uint64_t>(::getpid());
            // Overwrites all 16 bytes, including any random ones already there: the clock in the
            // first eight, the process id in the last eight, lowest byte first. Process id 4660
            // (0x1234) ends the text with 3412000000000000.
            for (std::size_t i = 0; i < 8; ++i) {
                bytes[i] = static_cast<unsigned char>(now >> (8 * i));
                bytes[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
            }
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : bytes) {
            // The high half of the byte comes first, so 0x3a is written as "3a".
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }());
    return identifier;
}

Logger::Logger(std::string category) : category_(std::move(category)) {}

// Copies format and arguments into the record, since the views and the initializer list last no
// longer than the call while a sink may keep the record. The sink is called without a lock held
// here, so its write() must cope with several threads at once.
void Logger::log(Level level, std::string_view format, std::initializer_list<Argument> arguments) const {
    LogRecord record;
    record.time = std::chrono::system_clock::now();
    record.level = level;
    record.subsystem = buildinfo::kBundleIdentifier;
    record.launch = launchIdentifier();
    record.category = category_;
    record.format = std::string(format);
    record.arguments.assign(arguments.begin(), arguments.end());
    currentSink()->write(record);
}

// No level is filtered out on the way: debug records reach the sink just as faults do.
void Logger::debug(std::string_view format, std::initializer_list<Argument> arguments) const {
    log(Level::debug, format, arguments);
}
void Logger::info(std::string_view format, std::initializer_list<Argument> arguments) const {
    log(Level::info, format, arguments);
}
void Logger::notice(std::string_view format, std::initializer_list<Argument> arguments) const {
    log(Level::notice, format, arguments);
}
void Logger::error(std::string_view format, std::initializer_list<Argument> arguments) const {
    log(Level::error, format, arguments);
}
void Logger::fault(std::string_view format, std::initializer_list<Argument> arguments) const {
    log(Level::fault, format, arguments);
}

}  // namespace cobaltmere::logging
