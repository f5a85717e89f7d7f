#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace cobaltmere::archive {

// Where the archive reader marks the timing interval of each named operation, so that the
// durations can be seen when profiling. The names are fixed constants ("conversations",
// "hiddenFromAssistants"…); an interval carries no argument, so nothing private can leak
// through it.
//
// Calls come from whichever thread runs the operation; an implementation that is shared
// between readers or threads must be safe for concurrent calls, and must not throw.
class IntervalSink {
public:
    virtual ~IntervalSink() = default;

    // An interval named `name` begins.
    virtual void began(std::string_view name) noexcept = 0;
    // The interval named `name` that began last on this thread ends, after `elapsed`; also
    // when the operation threw.
    virtual void ended(std::string_view name, std::chrono::nanoseconds elapsed) noexcept = 0;
};

// The sink used when a reader is given none: it records nothing. One shared instance.
std::shared_ptr<IntervalSink> noIntervals();

}  // namespace cobaltmere::archive
