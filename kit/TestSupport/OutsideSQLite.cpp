/*
 * Runs SQLite work on a database in a separate process, so tests can see how their code behaves
 * beside another program's locks. startOutside() starts this executable again with the act and the
 * database path in its environment, and a static initialiser in the new process finds them, does
 * the act and exits before main. Two pipes join the processes: the child reports over one that its
 * hold is taken, and the end of input on the other tells it to let go. The exit status carries
 * SQLite's result code back to waitForEnd().
 */
#include "TestSupport/OutsideSQLite.h"

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cobaltmere::testsupport {

namespace {

constexpr const char* kActVariable = "COBALTMERE_OUTSIDE_SQLITE_ACT";
constexpr const char* kDatabaseVariable = "COBALTMERE_OUTSIDE_SQLITE_DATABASE";
// Exit statuses of the outside process that are not SQLite's result codes.
constexpr int kCouldNotStart = 126;
// Both statuses lie above SQLite's primary result codes, the highest of which is 101, so neither
// can be mistaken for one.
constexpr int kUnknownAct = 125;

const char* actName(OutsideSQLite::Act act) {
    switch (act) {
        case OutsideSQLite::Act::read:
            return "read";
        case OutsideSQLite::Act::exclusiveLock:
            return "exclusiveLock";
        case OutsideSQLite::Act::holdRead:
            return "holdRead";
        // Leaves the switch for the return below it, which gives the function a value on every
        // path.
        case OutsideSQLite::Act::holdExclusive:
            break;
    }
    return "holdExclusive";
}

// The parent's view of a started child: its process number and the two pipe ends the parent must
// close.
struct Started {
    pid_t pid;
    int toChild;
    int fromChild;
};

// A fresh process of this program (its own executable, run anew) with the act in its environment.
Started startOutside(OutsideSQLite::Act act, const std::filesystem::path& database) {
    int input[2];
    int output[2];
    // Close-on-exec matters for the end of input: if the child kept its own copy of the writing
    // end, its read would never report that the parent had closed the pipe.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is made before the fork: after it only exec-safe calls run.
    std::vector<std::string> variables;
    for (char** each = environ; *each != nullptr; ++each) {
        const std::string_view entry(*each);
        // Earlier values of the two variables are left out, so the child finds exactly one of
        // each, the one added below.
        if (entry.starts_with(std::string(kActVariable) + "=") || entry.starts_with(std::string(kDatabaseVariable) + "="))
            continue;
        variables.emplace_back(entry);
    }
    variables.push_back(std::string(kActVariable) + "=" + actName(act));
    variables.push_back(std::string(kDatabaseVariable) + "=" + database.string());
    // The pointers lead into the strings of `variables`, so they are taken only once that vector
    // has stopped growing; another push_back could move the strings.
    std::vector<char*> environment;
    for (std::string& each : variables) environment.push_back(each.data());
    environment.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string name = "outside-sqlite";
    char* arguments[] = {name.data(), nullptr};

    const pid_t child = ::fork();
    if (child < 0) {
        for (const int end : {input[0], input[1], output[0], output[1]}) ::close(end);
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // dup2 gives copies without the close-on-exec flag, so standard input and output stay open
        // through execve while the four original ends close.
        if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0) ::_exit(kCouldNotStart);
        ::execve(self.c_str(), arguments, environment.data());
        ::_exit(kCouldNotStart);
    }
    ::close(input[0]);
    ::close(output[1]);
    return {child, input[1], output[0]};
}

// The exit status of the child, waited for until the deadline; the child is killed past it.
int waitForEnd(pid_t child, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        // WNOHANG returns at once with 0 while the child still runs, which lets the loop check the
        // deadline every 5 ms instead of blocking.
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFEXITED(status)) {
                const int code = WEXITSTATUS(status);
                if (code == kCouldNotStart) throw std::runtime_error("the outside SQLite process could not start");
                if (code == kUnknownAct) throw std::runtime_error("the outside SQLite process did not know its act");
                return code;
            }
            throw std::runtime_error("the outside SQLite process ended by signal " + std::to_string(WTERMSIG(status)));
        }
        if (ended < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            throw std::runtime_error("the outside SQLite process did not end in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What the outside process does. SQLite's primary result code is its exit status.
int act(const std::string& name, const std::string& database) {
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE a missing database is an error and no empty file appears in its
    // place.
    int result = sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (result != SQLITE_OK) {
        // SQLite may hand out a handle even when opening fails, and it has to be closed as well.
        sqlite3_close(handle);
        return result & 0xFF;
    }
    // The low byte of an extended result code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) &
    // 0xFF gives 5 (SQLITE_BUSY). This also keeps the value within what an exit status can hold.
    const auto run = [&](const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) & 0xFF; };
    const bool holding = name == "holdRead" || name == "holdExclusive";
    if (name == "read") {
        sqlite3_busy_timeout(handle, 5000);
        result = run("SELECT count(*) FROM sqlite_schema");
    } else if (name == "exclusiveLock") {
        // With no busy timeout a lock held elsewhere shows at once as SQLITE_BUSY. Each later step
        // runs only after success, so the first failure is the code that is reported.
        sqlite3_busy_timeout(handle, 0);
        result = run("PRAGMA locking_mode = EXCLUSIVE");
        if (result == SQLITE_OK) result = run("BEGIN EXCLUSIVE");
        if (result == SQLITE_OK) result = run("SELECT count(*) FROM sqlite_schema");
        if (result == SQLITE_OK) result = run("COMMIT");
    } else if (holding) {
        sqlite3_busy_timeout(handle, 5000);
        result = run(name == "holdRead" ? "BEGIN" : "BEGIN EXCLUSIVE");
        // A plain BEGIN takes no lock by itself; the read transaction starts with this first
        // query. The answer must therefore wait until it has run.
        if (result == SQLITE_OK) result = run("SELECT count(*) FROM sqlite_schema");
        // '+' is byte 43, which is no SQLite result code, so a failure can't look like a hold that
        // was taken.
        const char answer = result == SQLITE_OK ? '+' : static_cast<char>(result);
        if (::write(STDOUT_FILENO, &answer, 1) != 1) result = SQLITE_IOERR;
        if (result == SQLITE_OK) {
            // Held until the test closes its end of the pipe.
            char byte;
            for (;;) {
                const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
                if (got == 0 || (got < 0 && errno != EINTR)) break;
            }
            result = run("COMMIT");
        }
    } else {
        sqlite3_close(handle);
        return kUnknownAct;
    }
    const int closed = sqlite3_close(handle) & 0xFF;
    // An error of the act goes before an error of closing, which is reported only when the act
    // itself succeeded.
    return result != SQLITE_OK ? result : closed;
}

// Initialising this constant runs the check before main in every program that links this code, so
// the child never gets as far as running tests.
[[maybe_unused]] const bool outsideSQLiteActed = OutsideSQLite::actIfAsked();

}  // namespace

bool OutsideSQLite::actIfAsked() {
    const char* name = std::getenv(kActVariable);
    const char* database = std::getenv(kDatabaseVariable);
    if (name == nullptr || database == nullptr) return false;
    // _exit skips exit handlers and static destructors, which would belong to a program that never
    // really started; buffered output is therefore flushed first.
    std::fflush(nullptr);
    ::_exit(act(name, database));
}

int OutsideSQLite::run(Act act, const std::filesystem::path& database, std::chrono::milliseconds deadline) {
    // Both pipe ends can be closed right away, because the acts that end by themselves neither
    // read their input nor write an answer.
    const Started started = startOutside(act, database);
    ::close(started.toChild);
    ::close(started.fromChild);
    return waitForEnd(started.pid, deadline);
}

OutsideSQLite::OutsideSQLite(Act act, const std::filesystem::path& database, std::chrono::milliseconds deadline) {
    const Started started = startOutside(act, database);
    pid_ = started.pid;
    release_ = started.toChild;
    pollfd ready{started.fromChild, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + deadline;
    char answer = 0;
    bool answered = false;
    while (!answered) {
        // The time left is worked out anew on each round, so a poll interrupted by a signal
        // doesn't stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        // A child that ends without answering closes its pipe end, which also wakes poll; the read
        // then returns 0 and counts as no answer.
        answered = ::read(started.fromChild, &answer, 1) == 1;
        if (!answered) break;
    }
    ::close(started.fromChild);
    if (!answered || answer != '+') {
        ::close(release_);
        release_ = -1;
        // Only a silent child is killed. One that answered with an error is already on its way
        // out, and its exit status supplies the code for the message.
        if (!answered) ::kill(pid_, SIGKILL);
        std::string code;
        try {
            // For a killed child this throws, and the text of that exception goes into the message
            // instead of a code.
            code = std::to_string(waitForEnd(pid_, deadline));
        } catch (const std::exception& error) {
            code = error.what();
        }
        pid_ = -1;
        throw std::runtime_error(answered ? "the outside SQLite process could not take its hold: " + code
                                          : "the outside SQLite process took no hold in time: " + code);
    }
}

OutsideSQLite::~OutsideSQLite() {
    if (pid_ < 0) return;
    try {
        release();
    } catch (...) {
        // A destructor reports nothing; the test has already failed elsewhere.
    }
}

int OutsideSQLite::release(std::chrono::milliseconds deadline) {
    if (pid_ < 0) throw std::runtime_error("the outside SQLite process was already released");
    ::close(release_);
    release_ = -1;
    const pid_t child = pid_;
    // Cleared before the wait, so that the destructor doesn't close the pipe or wait a second time
    // when waitForEnd() throws.
    pid_ = -1;
    return waitForEnd(child, deadline);
}

}  // namespace cobaltmere::testsupport
