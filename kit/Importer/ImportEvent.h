#pragma once

#include "Archive/ImportReport.h"
#include "Importer/ImportStage.h"

#include <cstdint>
#include <iosfwd>
#include <variant>

namespace cobaltmere::importer {

// One progress event of a run, in the order the engine sends them:
//   started(runID)            once, right after the run's row is recorded as "running";
//   stage(stage, progress)    discover once with 1; every later stage that runs with 0 when it
//                             starts and 1 when it ends; within messages after every batch,
//                             within attachments after every result;
//   bytes(done, expected)     within attachments, just before the matching stage event;
//   finished(report)          last, once the run reached its finish, whatever its status.
// A plain value, equal when case and payload are equal; copy it to any thread.
class ImportEvent {
public:
    struct Started {
        std::int64_t runID;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct Stage {
        ImportStage stage;
        // 0 … 1.
        double progress;
        friend bool operator==(const Stage&, const Stage&) = default;
    };
    struct Bytes {
        std::int64_t done;
        std::int64_t expected;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct Finished {
        archive::ImportReport report;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    using Payload = std::variant<Started, Stage, Bytes, Finished>;

    static ImportEvent started(std::int64_t runID) { return ImportEvent(Started{runID}); }
    // The progress is clamped to 0 … 1; a value that is not a number counts as 0.
    static ImportEvent stage(ImportStage stage, double progress);
    static ImportEvent bytes(std::int64_t done, std::int64_t expected) { return ImportEvent(Bytes{done, expected}); }
    static ImportEvent finished(archive::ImportReport report) { return ImportEvent(Finished{std::move(report)}); }

    const Payload& payload() const { return payload_; }
    // The payload of the given case, or null when the event is of another case.
    template <class P>
    const P* payloadIf() const { return std::get_if<P>(&payload_); }

    friend bool operator==(const ImportEvent&, const ImportEvent&) = default;

private:
    explicit ImportEvent(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

// "started(7)", "stage(messages, 0.5)", "bytes(10, 20)", "finished(7, completed)": for test
// failure messages and debugging; never holds anything private.
std::ostream& operator<<(std::ostream& stream, const ImportEvent& event);

}  // namespace cobaltmere::importer
