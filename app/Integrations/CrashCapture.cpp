/*
 * Writes a text record when the process dies from one of the signals listed below, and reads such
 * records back. install opens the file, loads the unwinder and takes over the signals ahead of
 * time, so that handle only has to fill a fixed buffer and write it to an open descriptor. An
 * uncaught exception goes through onTerminate, which sets a flag and aborts into the same handler.
 * parse accepts only a complete record, and functionName names an address if the module on disk
 * still has the recorded build ID.
 */
#include "Integrations/CrashCapture.h"

#include "Logging/Log.h"

#include <elfutils/libdwfl.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>

namespace cobaltmere::app::CrashCapture {

namespace fs = std::filesystem;

namespace {

// The position in this list is also the index into Installed::previous, which uninstall uses to
// put each old action back.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Limits both sides: the handler collects at most this many frames, and parse drops frame lines
// beyond it.
constexpr int kMaximumFrames = 128;
constexpr std::size_t kAlternateStackBytes = 256 * 1024;
// First line of every record. parse compares the whole line, so a change to the format that old
// readers cannot follow needs a new number here.
constexpr std::string_view kMagic = "cobaltmere-crash 1";

using Backtrace = int (*)(void**, int);

// Everything the handler touches is made before any crash, so the handler allocates nothing.
struct Installed {
    int fd = -1;
    fs::path file;
    Backtrace backtrace = nullptr;
    struct sigaction previous[kSignalCount] = {};
    std::terminate_handler previousTerminate = nullptr;
    char programPath[4096] = {};
};

// Null before install and after uninstall. The handler writes a record only while this is set.
Installed* installed = nullptr;
// Set by the first crash and not reset, so one process writes at most one record; a crash inside
// the handler goes straight to the default action.
std::atomic<bool> handling{false};

// A thread's own alternate stack. The kernel keeps one per thread and a new thread starts
// without any, so each thread that may overflow its stack needs its own. Freed when the thread
// ends, after the kernel has been told to stop using it.
struct ThreadStack {
    void* memory = nullptr;
    ~ThreadStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        stack_t current{};
        // Disabled only if the kernel still uses this block for the thread; other code may have
        // set a different stack since, and that one must stay.
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAlternateStackBytes);
    }
};
thread_local ThreadStack threadStack;
std::atomic<bool> terminating{false};

// MARK: writing without allocating

struct RecordWriter {
    // Collects output in a fixed buffer that lives on the handler's stack. The buffer does not
    // limit the record: put flushes whenever it is full, and the caller flushes the remainder at
    // the end.
    int fd = -1;
    char buffer[1024];
    std::size_t used = 0;
    int modules = 0;

    void flush() {
        std::size_t done = 0;
        while (done < used) {
            const ssize_t written = ::write(fd, buffer + done, used - done);
            if (written <= 0) {
                // A write cut off by a signal is tried again, and a partial write continues from
                // where it stopped. Any other failure drops the rest of the buffer.
                if (written < 0 && errno == EINTR) continue;
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        used = 0;
    }
    void put(char c) {
        if (used == sizeof buffer) flush();
        buffer[used++] = c;
    }
    void put(const char* text) {
        while (*text != '\0') put(*text++);
    }
    // Digits come out lowest first and are then written backwards: 0x2af is stored as f, a, 2 and
    // written as "2af". The do-while makes zero come out as "0" rather than as nothing, and 16
    // digits hold any 64-bit value.
    void hex(std::uint64_t value) {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        while (count > 0) put(digits[--count]);
    }
    void decimal(std::int64_t value) {
        if (value < 0) {
            put('-');
            value = -value;
        }
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(digits[--count]);
    }
};

// The module lines, read from the loader's list (libunwind reads the same list to unwind).
int writeModule(struct dl_phdr_info* info, size_t, void* data) {
    // Called by dl_iterate_phdr once per loaded object. Each return is 0, also for a skipped
    // object, because any other value would end the iteration.
    RecordWriter& out = *static_cast<RecordWriter*>(data);
    std::uint64_t low = UINT64_MAX, high = 0;
    const unsigned char* buildID = nullptr;
    std::size_t buildIDSize = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            // The range spans from the lowest to the highest loaded byte. With a bias of 0x1000, a
            // segment at 0x200 of size 0x300 covers 0x1200 up to, but not including, 0x1500.
            const std::uint64_t start = info->dlpi_addr + header.p_vaddr;
            if (start < low) low = start;
            if (start + header.p_memsz > high) high = start + header.p_memsz;
        } else if (header.p_type == PT_NOTE && buildID == nullptr) {
            const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
            const unsigned char* end = note + header.p_memsz;
            while (note + sizeof(ElfW(Nhdr)) <= end) {
                ElfW(Nhdr) entry;
                std::memcpy(&entry, note, sizeof entry);
                const unsigned char* name = note + sizeof entry;
                // Name and description are each padded to a multiple of 4, so a 5-byte name takes
                // 8 bytes: (5 + 3) & ~3. Without the rounding the next header would be read from
                // the wrong place.
                const unsigned char* description = name + ((entry.n_namesz + 3) & ~3u);
                if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    buildID = description;
                    buildIDSize = entry.n_descsz;
                    break;
                }
                note = description + ((entry.n_descsz + 3) & ~3u);
            }
        }
    }
    // An object without loadable segments is left out before it is counted, so it cannot take the
    // program's place as the first module.
    if (high == 0) return 0;
    // The loader lists the program itself first, without a name.
    const bool program = out.modules++ == 0;
    const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : nullptr;
    if (path == nullptr && program && installed != nullptr && installed->programPath[0] != '\0') {
        path = installed->programPath;
    }
    if (path == nullptr) return 0;  // the kernel's vDSO and other nameless mappings
    out.put("module ");
    out.hex(info->dlpi_addr);
    out.put(' ');
    out.hex(low);
    out.put(' ');
    out.hex(high);
    out.put(' ');
    if (buildID == nullptr) {
        // The dash keeps the number of fields fixed; parse turns it back into an empty build ID.
        out.put('-');
    } else {
        for (std::size_t i = 0; i < buildIDSize; ++i) {
            out.put("0123456789abcdef"[buildID[i] >> 4]);
            out.put("0123456789abcdef"[buildID[i] & 15]);
        }
    }
    out.put(' ');
    // The path comes last because it may contain spaces; parse takes everything after the fourth
    // field as the path.
    out.put(path);
    out.put('\n');
    return 0;
}

// Runs on the crashing thread, on its alternate stack if it has one. The record is complete and
// synced before the signal is raised again with its default action. That signal is blocked while
// this handler runs, so the raised one takes effect on return.
void handle(int signal, siginfo_t*, void* context) {
    bool expected = false;
    if (installed != nullptr && installed->fd >= 0 && handling.compare_exchange_strong(expected, true)) {
        RecordWriter out;
        out.fd = installed->fd;
        // put reads up to a terminating zero, which this view has because it covers a whole string
        // literal.
        out.put(kMagic.data());
        out.put("\nsignal ");
        out.decimal(signal);
        out.put("\nterminate ");
        // Tells an uncaught exception from a plain abort, since both arrive here as SIGABRT.
        out.decimal(terminating.load() ? 1 : 0);
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        out.put("\ntime ");
        out.decimal(now.tv_sec);
        // Stays 0 on architectures other than the two below; the search for the first frame then
        // finds no match and the list is kept from its start.
        std::uint64_t faultPC = 0;
#if defined(__x86_64__)
        faultPC = static_cast<std::uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
        faultPC = static_cast<ucontext_t*>(context)->uc_mcontext.pc;
#endif
        out.put("\npc ");
        out.hex(faultPC);
        out.put('\n');
        void* frames[kMaximumFrames];
        const int count = installed->backtrace(frames, kMaximumFrames);
        // The handler's own frames come first; the crash begins at the interrupted instruction.
        int first = 0;
        // If the interrupted instruction is at index 3, frames 0 to 2 belong to the handler and
        // are left out. Without a match nothing is skipped, so a trace with extra frames is kept
        // rather than lost.
        for (int i = 0; i < count; ++i) {
            if (reinterpret_cast<std::uint64_t>(frames[i]) == faultPC) {
                first = i;
                break;
            }
        }
        for (int i = first; i < count; ++i) {
            out.put("frame ");
            out.hex(reinterpret_cast<std::uint64_t>(frames[i]));
            out.put('\n');
        }
        ::dl_iterate_phdr(writeModule, &out);
        // Marks the record as whole: parse rejects a text without this line, which is how a write
        // that broke off is noticed.
        out.put("end\n");
        out.flush();
        ::fsync(installed->fd);
    }
    // The default action ends the process as it would have without us (a core, the status).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

[[noreturn]] void onTerminate() {
    // Must be set before the abort, because the handler reads it while abort is still raising
    // SIGABRT.
    terminating = true;
    std::abort();
}

}  // namespace

std::string recordName(const std::string& launch) { return launch + ".crashrecord"; }

// Gives the calling thread an alternate signal stack, so the handler can run even when the crash
// is an overflow of the normal one. Returns false if the stack could not be mapped or registered.
bool prepareThread() {
    stack_t current{};
    // A stack that is already set is kept, whoever set it. It is not recorded in threadStack, so
    // only blocks mapped here are unmapped when the thread ends.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;
    // Mapped, not allocated: a guard-free block the size of the handler's needs, touched only on
    // a crash.
    void* memory = ::mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, kAlternateStackBytes);
        return false;
    }
    threadStack.memory = memory;
    return true;
}

// Returns false, with no signal taken over, if the unwinder or the record file is not available. A
// second call while installed returns true and ignores its folder.
bool install(const fs::path& folder) {
    if (installed != nullptr) return true;
    auto state = std::make_unique<Installed>();
    void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    // Local: libunwind also defines the C++ unwinder's entry points, which must stay libgcc's.
    if (library == nullptr) return false;
    state->backtrace = reinterpret_cast<Backtrace>(::dlsym(library, "unw_backtrace"));
    if (state->backtrace == nullptr) return false;
    std::error_code error;
    fs::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    state->file = folder / recordName(logging::launchIdentifier());
    // Opened now so that the handler needs no path or open call. O_TRUNC empties a file left under
    // the same name, O_NOFOLLOW refuses a symbolic link as the last part of the path, and the mode
    // lets only the owner read it.
    state->fd = ::open(state->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->fd < 0) return false;
    // readlink adds no terminator, so one byte is held back for it. If the call fails, the path
    // stays empty and an unnamed program gets no module line.
    const ssize_t length = ::readlink("/proc/self/exe", state->programPath, sizeof state->programPath - 1);
    if (length > 0) state->programPath[length] = '\0';

    // Installing usually happens on the reporter's own queue; the GUI thread and the pools'
    // threads were given their stacks when they began (prepareThread).
    prepareThread();
    // Warm the unwinder and the loader's list before any crash: their first use may allocate.
    void* warm[4];
    state->backtrace(warm, 4);

    // Published before the first handler is set, because handle reads this pointer and the loop
    // stores the old actions through it.
    installed = state.release();
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = handle;
        // SA_SIGINFO passes the context from which the fault address is read; SA_ONSTACK selects
        // the alternate stack made by prepareThread.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &installed->previous[i]);
    }
    installed->previousTerminate = std::set_terminate(onTerminate);
    return true;
}

void uninstall() {
    if (installed == nullptr) return;
    // The old actions go back before the state is deleted, since handle uses that state.
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &installed->previous[i], nullptr);
    std::set_terminate(installed->previousTerminate);
    struct stat status {};
    // The file exists from install on, so a run without a crash leaves it empty. Removing it here
    // means that a file with content stands for a crash.
    if (::fstat(installed->fd, &status) == 0 && status.st_size == 0) ::unlink(installed->file.c_str());
    ::close(installed->fd);
    // Every thread keeps its stack: another thread's handler could still be on it.
    delete installed;
    installed = nullptr;
}

bool isInstalled() { return installed != nullptr; }

std::optional<fs::path> currentRecord() {
    if (installed == nullptr) return std::nullopt;
    return installed->file;
}

namespace {

// The whole text must be digits: "1f" gives 31, while "1fz", "0x1f" and an empty text give
// nothing.
std::optional<std::uint64_t> hexNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> decimalNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// Turns a record's text into a Record, or nothing if a required part is missing or malformed.
// Lines with an unknown first word are skipped, and reading stops at the end line, so text after
// it has no effect.
std::optional<Record> parse(std::string_view text) {
    Record record;
    bool sawMagic = false, sawEnd = false;
    std::size_t position = 0;
    while (position < text.size() && !sawEnd) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (!sawMagic) {
            if (line != kMagic) return std::nullopt;
            sawMagic = true;
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (word == "end") {
            sawEnd = true;
        } else if (word == "signal") {
            const auto value = decimalNumber(rest);
            // Zero is refused because record.signal == 0 is the sign, at the end, that no signal
            // line was seen.
            if (!value || *value <= 0 || *value > 64) return std::nullopt;
            record.signal = static_cast<int>(*value);
        } else if (word == "terminate") {
            record.terminate = rest == "1";
        } else if (word == "time") {
            // An unreadable time or fault address becomes 0 instead of costing the whole record; a
            // bad frame or module line does reject it.
            record.time = decimalNumber(rest).value_or(0);
        } else if (word == "pc") {
            record.faultPC = hexNumber(rest).value_or(0);
        } else if (word == "frame") {
            const auto value = hexNumber(rest);
            if (!value) return std::nullopt;
            if (record.frames.size() < kMaximumFrames) record.frames.push_back(*value);
        } else if (word == "module") {
            std::string_view fields = rest;
            std::string_view parts[4];
            // Cuts off four fields and leaves the path. From "1000 1200 1500 - /opt/my app" the
            // parts are "1000", "1200", "1500" and "-", and fields ends as "/opt/my app".
            for (auto& part : parts) {
                const std::size_t gap = fields.find(' ');
                if (gap == std::string_view::npos) return std::nullopt;
                part = fields.substr(0, gap);
                fields.remove_prefix(gap + 1);
            }
            Record::Module module;
            const auto bias = hexNumber(parts[0]), start = hexNumber(parts[1]), finish = hexNumber(parts[2]);
            if (!bias || !start || !finish || fields.empty()) return std::nullopt;
            module.bias = *bias;
            module.start = *start;
            module.end = *finish;
            if (parts[3] != "-") {
                if (parts[3].find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
                module.buildID = std::string(parts[3]);
            }
            module.path = std::string(fields);
            record.modules.push_back(std::move(module));
        }
    }
    if (!sawEnd || record.signal == 0) return std::nullopt;
    return record;
}

// Looks the address up in the module's file on disk, placed at the bias it had in the crashed
// process. Returns an empty string when the file cannot be read, its build ID differs or is absent
// from the record, or no symbol covers the address.
std::string functionName(const Record::Module& module, std::uint64_t address) {
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_build_id_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = dwfl_offline_section_address,
        .debuginfo_path = nullptr,
    };
    Dwfl* dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) return {};
    std::string name;
    dwfl_report_begin(dwfl);
    Dwfl_Module* found = dwfl_report_elf(dwfl, module.path.c_str(), module.path.c_str(), -1, module.bias, false);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (found != nullptr) {
        const unsigned char* bits = nullptr;
        GElf_Addr where = 0;
        const int length = dwfl_module_build_id(found, &bits, &where);
        std::string buildID;
        // Spelled in lowercase hex, two digits per byte, exactly as writeModule writes it, so the
        // two strings can be compared. A length of zero or less leaves the string empty, which
        // never matches.
        for (int i = 0; i < length; ++i) {
            buildID += "0123456789abcdef"[bits[i] >> 4];
            buildID += "0123456789abcdef"[bits[i] & 15];
        }
        // A file replaced since the crash (an update) would give the wrong names.
        if (!module.buildID.empty() && buildID == module.buildID) {
            if (const char* symbol = dwfl_module_addrname(found, address)) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
                // Names that are not mangled, such as those of C functions, make the demangler
                // fail; the raw symbol is used then.
                name = status == 0 && demangled != nullptr ? demangled : symbol;
                std::free(demangled);
            }
        }
    }
    dwfl_end(dwfl);
    return name;
}

// SIGSEGV comes from a real write through a null pointer, so the recorded address is that of a
// faulting instruction; volatile keeps the compiler from dropping the write. Other signals are
// raised, and the abort ends the process if the signal did not.
void crashForTesting(int signal) {
    if (signal == SIGSEGV) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    ::raise(signal);
    std::abort();
}

}  // namespace cobaltmere::app::CrashCapture
