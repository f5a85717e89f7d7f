#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Our own capture of a crash, the stand-in for a crash-reporting package. While installed,
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (std::terminate ends in the last) run a handler on
// an alternate stack that writes only what is safe to gather in a signal handler: the signal,
// the program counters of the stack (libunwind) and the loaded modules with their build ids, to
// a file opened when the capture was installed. Nothing in it is named yet; naming (libdw) and
// everything else happen at the next launch (CrashReports::sendPending).
namespace cobaltmere::app::CrashCapture {

// Installs the handlers and opens this launch's record file in `folder` (made 0700), empty
// until a crash. False, with nothing installed, when the file cannot be made or libunwind cannot
// be loaded. Installing twice keeps the first. Not thread-safe; call once, early.
bool install(const std::filesystem::path& folder);
// Gives the calling thread an alternate signal stack of its own, unless it has one, so the
// handler can run after that thread overflows its stack. The kernel keeps one per thread and
// threads start without one: the GUI thread calls this first thing, and every long-lived thread
// the program starts calls it when it begins (the worker pools do so for their threads). Works
// before and after install(); the stack goes when the thread ends. False when it cannot be made.
bool prepareThread();
// Restores the previous handlers and removes this launch's record file when it is still empty.
void uninstall();
bool isInstalled();
// This launch's record file, when installed.
std::optional<std::filesystem::path> currentRecord();
// The file name of a record written by a launch with `launch` as its identifier.
std::string recordName(const std::string& launch);

// A record read back.
struct Record {
    struct Module {
        std::uint64_t bias = 0;   // load bias
        std::uint64_t start = 0;  // lowest address of its loaded segments
        std::uint64_t end = 0;    // one past the highest
        std::string buildID;      // lowercase hex; empty when the module has none
        std::string path;         // as the loader named it; the program's own path for it
    };
    int signal = 0;
    bool terminate = false;  // std::terminate was called
    std::int64_t time = 0;   // seconds since 1970
    std::uint64_t faultPC = 0;
    std::vector<std::uint64_t> frames;  // innermost first
    std::vector<Module> modules;
};
// The record in a file's text; nullopt when it is empty, cut short or not a record.
std::optional<Record> parse(std::string_view text);

// A frame's function name, found with libdw in the module's file when the file still carries
// the build id the record names; empty otherwise. Demangled.
std::string functionName(const Record::Module& module, std::uint64_t address);

// Crashes this process with `signal` on purpose (tests).
[[noreturn]] void crashForTesting(int signal);

}  // namespace cobaltmere::app::CrashCapture
