#pragma once

#include "Enrichment/ContactSource.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

namespace cobaltmere::app::testing {

// A place that says nothing until it is stopped, as a stuck network place would.
class SilentPlace final : public enrichment::ContactSource {
public:
    explicit SilentPlace(enrichment::ContactSourceID id) : id_(id) {}
    enrichment::ContactSourceID id() const override { return id_; }
    enrichment::SourceOutcome lookUp(const std::vector<enrichment::EnrichmentHandle>&, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, stop, [] { return false; });
        return {id_, enrichment::SourceStatus::failed("stopped"), {}, 0, 0};
    }

private:
    enrichment::ContactSourceID id_;
};

}  // namespace cobaltmere::app::testing
