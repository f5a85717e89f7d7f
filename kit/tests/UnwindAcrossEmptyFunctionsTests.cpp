// The linker's table of unwind entries must find a function that directly follows one of no
// instructions: g++ makes such functions (a body that cannot return, the empty cold part it
// splits off a function at -O2 and above), and a linker that lets their empty entries stand
// in that table hides the next function from the unwinder, so an exception thrown there ends
// the program. This file is compiled optimised in every build (CMakeLists.txt), so the empty
// functions stay empty.

#include <gtest/gtest.h>

#include <stdexcept>

// clang knows no noipa; noinline keeps its functions apart there.
#if defined(__clang__)
#define COBALTMERE_APART [[gnu::cold, gnu::noinline]]
#else
#define COBALTMERE_APART [[gnu::cold, gnu::noinline, gnu::noipa]]
#endif

namespace cobaltmere {
namespace {

// Cold functions share one section, in the order of this file (CMakeLists.txt keeps g++ to
// it): the throwing one starts where the empty one ends, and their entries share the same
// address.
COBALTMERE_APART void empty() { __builtin_unreachable(); }

COBALTMERE_APART void throwsWhen(bool refuse) {
    if (refuse) throw std::runtime_error("thrown by the function right after one of no instructions");
}

TEST(UnwindAcrossEmptyFunctions, CatchesWhatTheFunctionAfterAnEmptyOneThrows) {
    EXPECT_THROW(throwsWhen(true), std::runtime_error);
    // Referenced, so that it is not dropped as unused; never called.
    volatile bool never = false;
    if (never) empty();
}

}  // namespace
}  // namespace cobaltmere
