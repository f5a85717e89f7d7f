#pragma once

#include "Archive/Reader/IntervalSink.h"

#include <chrono>
#include <string_view>

namespace cobaltmere::importer {

// The names of the importer's timing intervals.
namespace ImportIntervalName {
// Around a whole backup run, from its record to its finish.
inline constexpr std::string_view run = "import";
// Around each merged batch of messages.
inline constexpr std::string_view messageBatch = "messageBatch";
}  // namespace ImportIntervalName

// One timing interval: begins when made and ends when destroyed, on every way out of the
// scope that holds it. `name` must outlive it (the names above do).
class ImportInterval {
public:
    ImportInterval(archive::IntervalSink& sink, std::string_view name)
        : sink_(sink), name_(name), start_(std::chrono::steady_clock::now()) {
        sink_.began(name_);
    }
    ~ImportInterval() { sink_.ended(name_, std::chrono::steady_clock::now() - start_); }
    ImportInterval(const ImportInterval&) = delete;
    ImportInterval& operator=(const ImportInterval&) = delete;

private:
    archive::IntervalSink& sink_;
    const std::string_view name_;
    const std::chrono::steady_clock::time_point start_;
};

}  // namespace cobaltmere::importer
