#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace cobaltmere::messagesource {

// A point in time as the data modules pass it around. Microseconds, because every raw Apple
// timestamp (up to a trillion seconds either side of 2001) must fit; nanoseconds would overflow
// beyond 292 years.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// Apple timestamps count from 2001-01-01T00:00:00Z, in seconds, or in nanoseconds when their
// magnitude is at least a trillion. These convert them to Unix time. Pure; safe from any thread.
struct AppleDate {
    AppleDate() = delete;

    // Seconds from 1970-01-01T00:00:00Z to 2001-01-01T00:00:00Z.
    static constexpr std::int64_t referenceOffset = 978307200;
    // Raw values of this magnitude or more count as nanoseconds.
    static constexpr std::int64_t secondsThreshold = 1'000'000'000'000;

    // Seconds since 1970. Whole seconds and the nanosecond fraction are converted apart, so the
    // fraction keeps its precision; every 64-bit value converts without overflow.
    static double unixSeconds(std::int64_t fromRaw);
    // Absent for an absent raw value and for 0 (the sources' "not set"), else unixSeconds.
    static std::optional<double> unixSecondsIfSet(std::optional<std::int64_t> fromRaw);
    // The same instant as a Date, computed in integers (sub-microsecond digits are floored).
    static Date date(std::int64_t fromRaw);
};

}  // namespace cobaltmere::messagesource
