// A names model over a fixture archive through a real archive host, with a test's clocks and
// places, for the tests of the names model and of the names screens.
#pragma once

#include "App/ArchiveHost.h"
#include "Names/NamesModel.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "AppTestEnvironment.h"
#include "SilentPlace.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace cobaltmere::app::namesfixtures {

using enrichment::ContactSourceID;
using testing::waitFor;

using testing::SilentPlace;

// The test's clocks: the stall watch's timers and the wall time a pass is measured in.
struct TestTime {
    std::shared_ptr<ManualTimerClock> timers = std::make_shared<ManualTimerClock>();
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    std::function<std::chrono::system_clock::time_point()> now() const {
        return [seconds = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); };
    }
    // Moves both clocks on, the watch's in its 2-second steps.
    void pass(int by) {
        *seconds += by;
        timers->advance(std::chrono::seconds(by));
    }
};

struct Recorded {
    std::atomic<int> factoryCalls = 0;
    std::atomic<bool> interactive = true;

    // The language model's key in the plan of the last pass that built the place ("" for none).
    std::optional<std::string> llmKey() const {
        std::lock_guard guard(lock);
        return llmKey_;
    }
    void setLLMKey(std::string key) {
        std::lock_guard guard(lock);
        llmKey_ = std::move(key);
    }

private:
    mutable std::mutex lock;
    std::optional<std::string> llmKey_;
};

inline NamesModel::Environment testEnvironment(const TestTime& time, const std::shared_ptr<Recorded>& recorded,
                                        ReadExecutor* reads = nullptr) {
    NamesModel::Environment environment;
    environment.timers = time.timers;
    environment.now = time.now();
    environment.ownerName = [] { return std::string("Sam Owner"); };
    environment.makeSource = [recorded](ContactSourceID id, const FindNamesJob::SourceContext& context)
        -> std::shared_ptr<enrichment::ContactSource> {
        ++recorded->factoryCalls;
        recorded->interactive = context.plan.interactive;
        if (id == ContactSourceID::llm && context.plan.llm) {
            recorded->setLLMKey(context.plan.llm->apiKey ? std::string(context.plan.llm->apiKey->exposed()) : "");
        }
        return std::make_shared<SilentPlace>(id);
    };
    environment.job.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    environment.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
    environment.reads = reads;
    return environment;
}

// A host over a fixture archive, its names model made with the test's environment.
struct HostWithNames {
    TestTime time;
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    std::unique_ptr<ArchiveHost> host;

    explicit HostWithNames(std::optional<std::filesystem::path> root, ReadExecutor* reads = nullptr, double minimum = 0,
                           std::unique_ptr<M365Account> m365 = nullptr) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        ArchiveHost::Services services;
        services.defaults = defaults;
        services.names = std::make_unique<NamesModel>(minimum, testEnvironment(time, recorded, reads));
        services.m365 = std::move(m365);
        host = std::make_unique<ArchiveHost>(environment, std::move(services));
        if (root) {
            host->configure(*root, false, {});
            waitFor([&] { return host->state().kind() != ArchiveHost::State::Kind::opening; });
        }
    }
    NamesModel& names() { return host->names(); }
    void loadNow(bool force = false) {
        bool done = false;
        names().load(*host, force, [&] { done = true; });
        waitFor([&] { return done; });
    }
};

}  // namespace cobaltmere::app::namesfixtures
