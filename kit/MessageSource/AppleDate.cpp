/*
 * Converts raw Apple timestamps to Unix time, as a double or as integer microseconds, after
 * deciding by magnitude alone which unit a value counts.
 */
#include "MessageSource/AppleDate.h"

namespace cobaltmere::messagesource {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

bool countsNanoseconds(std::int64_t raw) {
    // The magnitude as unsigned, so that the smallest 64-bit value (magnitude 2^63) is safe.
    const std::uint64_t magnitude = raw < 0 ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
    return magnitude >= static_cast<std::uint64_t>(AppleDate::secondsThreshold);
}

}  // namespace

double AppleDate::unixSeconds(std::int64_t raw) {
    if (!countsNanoseconds(raw)) {
        return static_cast<double>(raw + referenceOffset);
    }
    const std::int64_t wholeSeconds = raw / kNanosecondsPerSecond;
    // Division truncates toward zero, so the remainder has the sign of raw: -1'000'500'000'000
    // gives -1000 and -500'000'000, together 978306199.5.
    const std::int64_t remainder = raw - wholeSeconds * kNanosecondsPerSecond;
    return static_cast<double>(wholeSeconds + referenceOffset) +
           static_cast<double>(remainder) / static_cast<double>(kNanosecondsPerSecond);
}

std::optional<double> AppleDate::unixSecondsIfSet(std::optional<std::int64_t> raw) {
    if (!raw || *raw == 0) {
        return std::nullopt;
    }
    return unixSeconds(*raw);
}

Date AppleDate::date(std::int64_t raw) {
    using namespace std::chrono;
    const Date reference{seconds(referenceOffset)};
    if (!countsNanoseconds(raw)) {
        return reference + seconds(raw);
    }
    // The floor goes toward the past on both sides of 2001: -1'000'000'000'001 nanoseconds become
    // -1'000'000'001 microseconds, where a plain cast would give -1'000'000'000.
    return reference + floor<microseconds>(nanoseconds(raw));
}

}  // namespace cobaltmere::messagesource
