#include "Enrichment/Network/EnrichmentLog.h"

namespace cobaltmere::enrichment {

MemoryEnrichmentLog::MemoryEnrichmentLog(std::function<void(const std::string&)> echo) : echo_(std::move(echo)) {}

void MemoryEnrichmentLog::record(const std::string& line) {
    {
        std::lock_guard guard(lock_);
        storage_.push_back(line);
    }
    if (echo_) echo_(line);
}

std::vector<std::string> MemoryEnrichmentLog::lines() const {
    std::lock_guard guard(lock_);
    return storage_;
}

}  // namespace cobaltmere::enrichment
