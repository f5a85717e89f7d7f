#pragma once

#include "Archive/Reader/IntervalSink.h"

#include <mutex>
#include <string>
#include <vector>

namespace cobaltmere::testsupport {

// An interval sink that keeps every event, in the order they arrived, for tests to compare:
// "+name" when an interval begins and "-name" when it ends. Safe for concurrent calls.
class RecordingIntervalSink : public archive::IntervalSink {
public:
    void began(std::string_view name) noexcept override { append("+", name); }
    void ended(std::string_view name, std::chrono::nanoseconds) noexcept override { append("-", name); }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void append(std::string_view sign, std::string_view name) noexcept {
        try {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(sign) + std::string(name));
        } catch (...) {
            // A test that runs out of memory fails anyway; a sink must not throw.
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace cobaltmere::testsupport
