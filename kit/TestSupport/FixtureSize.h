#pragma once

#include <cstdint>

namespace cobaltmere::testsupport {

// True in a build under AddressSanitizer or ThreadSanitizer, where the data side runs several
// times slower than in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizedBuild = true;
#else
inline constexpr bool sanitizedBuild = false;
#endif
#else
inline constexpr bool sanitizedBuild = false;
#endif

// A fixture's size: `full` in a plain build, `sanitized` under the sanitizers. For tests whose
// rule holds at any size past a few batches, pages or copies: each chooses its smaller size so
// the rule still has as much to prove (a kill still falls with batches still to come).
constexpr std::int64_t fixtureSize(std::int64_t full, std::int64_t sanitized) {
    return sanitizedBuild ? sanitized : full;
}

}  // namespace cobaltmere::testsupport
