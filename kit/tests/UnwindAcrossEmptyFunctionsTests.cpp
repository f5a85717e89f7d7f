// The linker's table of unwind entries must find a function that directly follows one of no
// instructions: g++ makes such functions (a body that cannot return, the empty cold part it
// splits off a function at -O2 and above), and a linker that lets their empty entries stand
// in that table hides the next function from the unwinder, so an exception thrown there ends
// the program. The two functions are compiled optimised in every build (CMakeLists.txt), so the
// empty one stays empty; the first test reads their object and this program to be sure it did,
// since a compiler that gave it an instruction would leave the second test nothing to test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cobaltmere::unwindcanary {
void empty();
void throwsWhen(bool refuse);
}  // namespace cobaltmere::unwindcanary

namespace cobaltmere {
namespace {

using unwindcanary::empty;
using unwindcanary::throwsWhen;

// One unwind entry (FDE) as readelf lists it: the addresses it covers, [begin, end), in an
// object file counted from the start of the function's section.
struct FrameEntry {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Every FDE of the file's .eh_frame; `failure` says why there are none.
std::vector<FrameEntry> frameEntries(const std::string& file, std::string& failure) {
    std::vector<FrameEntry> entries;
    const std::string command = "readelf --wide --debug-dump=frames '" + file + "' 2>&1";
    const std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
    if (!output) {
        failure = "readelf could not be started";
        return entries;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, output.get()) != nullptr) {
        // "00000018 0000000000000014 0000001c FDE cie=00000000 pc=0000000000001040..0000000000001066"
        const std::string text(line);
        const auto fde = text.find(" FDE ");
        if (fde == std::string::npos) continue;
        const auto pc = text.find("pc=", fde);
        const auto dots = text.find("..", pc == std::string::npos ? text.size() : pc);
        if (pc == std::string::npos || dots == std::string::npos) continue;
        entries.push_back({std::stoull(text.substr(pc + 3, dots - pc - 3), nullptr, 16),
                           std::stoull(text.substr(dots + 2), nullptr, 16)});
    }
    if (entries.empty()) failure = "readelf listed no unwind entries in " + file;
    return entries;
}

TEST(UnwindAcrossEmptyFunctions, TheEmptyFunctionHasAnEntryOfNoInstructionsWhereTheNextOneBegins) {
#if defined(__clang__)
    GTEST_SKIP() << "clang gives a body that cannot return an instruction (-trap-unreachable), so it makes no "
                    "empty functions";
#endif
    // The compiler's entries, before a linker keeps or drops any: the object holds exactly the two
    // functions, so one entry must cover no instructions and the other start at the same place.
    std::string failure;
    const std::vector<FrameEntry> entries = frameEntries(COBALTMERE_CANARY_OBJECT, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_EQ(entries.size(), 2u) << "the object of the two functions should hold two unwind entries";
    const FrameEntry& emptyEntry = entries[0];
    const FrameEntry& nextEntry = entries[1];
    EXPECT_EQ(emptyEntry.end, emptyEntry.begin)
        << "the empty function's unwind entry covers " << (emptyEntry.end - emptyEntry.begin)
        << " bytes: the compiler gave it instructions, so the next test tests nothing";
    EXPECT_EQ(nextEntry.begin, emptyEntry.begin)
        << "the function after the empty one does not start where the empty one's entry does, so the next test "
           "tests nothing";
    EXPECT_GT(nextEntry.end, nextEntry.begin);
    // And the program as linked keeps them so: the next function begins where the empty one is.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&empty), reinterpret_cast<std::uintptr_t>(&throwsWhen));
}

TEST(UnwindAcrossEmptyFunctions, CatchesWhatTheFunctionAfterAnEmptyOneThrows) {
    EXPECT_THROW(throwsWhen(true), std::runtime_error);
    // Referenced, so that it is not dropped as unused; never called.
    volatile bool never = false;
    if (never) empty();
}

}  // namespace
}  // namespace cobaltmere
