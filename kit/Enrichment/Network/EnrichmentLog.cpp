/*
 * Offers three ways to record a line: keep it in memory, hand it to the program's logger, or stamp
 * the time and pass it on. The locks guard only stored state and are released before a line goes
 * to the echo or the next log.
 */
#include "Enrichment/Network/EnrichmentLog.h"

#include "Logging/Log.h"

namespace cobaltmere::enrichment {

MemoryEnrichmentLog::MemoryEnrichmentLog(std::function<void(const std::string&)> echo) : echo_(std::move(echo)) {}

void MemoryEnrichmentLog::record(const std::string& line) {
    {
        std::lock_guard guard(lock_);
        storage_.push_back(line);
    }
    // The echo may therefore call lines() without a deadlock, but lines from several threads may
    // be echoed in another order than they were stored.
    if (echo_) echo_(line);
}

std::vector<std::string> MemoryEnrichmentLog::lines() const {
    std::lock_guard guard(lock_);
    return storage_;
}

void OSEnrichmentLog::record(const std::string& line) {
    static const logging::Logger log("Enrichment");
    log.info("{}", {logging::publicArgument(line)});
}

EnrichmentActivity::EnrichmentActivity(std::shared_ptr<EnrichmentLog> forward, Clock now)
    : forward_(std::move(forward)), now_(std::move(now)), last_(now_()) {}

void EnrichmentActivity::record(const std::string& line) {
    const auto stamp = now_();
    {
        std::lock_guard guard(lock_);
        last_ = stamp;
    }
    forward_->record(line);
}

void EnrichmentActivity::touch() {
    const auto stamp = now_();
    std::lock_guard guard(lock_);
    last_ = stamp;
}

std::chrono::system_clock::time_point EnrichmentActivity::lastActivity() const {
    std::lock_guard guard(lock_);
    return last_;
}

}  // namespace cobaltmere::enrichment
