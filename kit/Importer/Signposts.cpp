/*
 * Sends the begin and end of timing intervals to one process-wide sink. An interval copies the
 * installed sink's pointer when it is made and uses that copy for both calls, so installing
 * another sink affects only later intervals.
 */
#include "Importer/Signposts.h"

#include <atomic>
#include <utility>

namespace cobaltmere::importer {

namespace {

std::mutex sinkMutex;
std::shared_ptr<SignpostSink> installedSink;
std::atomic<std::uint64_t> nextID{1};

std::shared_ptr<SignpostSink> currentSink() {
    // The lock covers only the copy. The returned pointer keeps the sink alive after a
    // replacement, and its methods run without sinkMutex held.
    std::lock_guard<std::mutex> guard(sinkMutex);
    return installedSink;
}

}  // namespace

void RecordingSignpostSink::begin(std::string_view name, std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    marks_.push_back({true, std::string(name), id});
}

void RecordingSignpostSink::end(std::string_view name, std::uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    marks_.push_back({false, std::string(name), id});
}

std::vector<RecordingSignpostSink::Mark> RecordingSignpostSink::marks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return marks_;
}

std::shared_ptr<SignpostSink> installSignpostSink(std::shared_ptr<SignpostSink> sink) {
    std::lock_guard<std::mutex> guard(sinkMutex);
    // The old sink goes to the caller, so its destructor does not run under the lock.
    return std::exchange(installedSink, std::move(sink));
}

// The sink is taken once, so an interval ends where it began even if another is installed.
SignpostInterval::SignpostInterval(std::string name)
    : name_(std::move(name)), id_(nextID.fetch_add(1)), sink_(currentSink()) {
    if (sink_) sink_->begin(name_, id_);
}

SignpostInterval::~SignpostInterval() {
    if (sink_) sink_->end(name_, id_);
}

}  // namespace cobaltmere::importer
