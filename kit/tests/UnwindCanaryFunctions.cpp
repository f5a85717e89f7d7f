// The two functions of the unwind canary (UnwindAcrossEmptyFunctionsTests.cpp), alone in their
// file: the test reads this file's object for the unwind entries the compiler made for them, and
// nothing else in it has any.

#include <stdexcept>

// clang knows no noipa; noinline keeps its functions apart there.
#if defined(__clang__)
#define COBALTMERE_APART [[gnu::cold, gnu::noinline]]
#else
#define COBALTMERE_APART [[gnu::cold, gnu::noinline, gnu::noipa]]
#endif

namespace cobaltmere::unwindcanary {

// Cold functions share one section, in the order of this file (CMakeLists.txt keeps g++ to it):
// the throwing one starts where the empty one ends, and their entries share the same address.
COBALTMERE_APART void empty() { __builtin_unreachable(); }

COBALTMERE_APART void throwsWhen(bool refuse) {
    if (refuse) throw std::runtime_error("thrown by the function right after one of no instructions");
}

}  // namespace cobaltmere::unwindcanary
