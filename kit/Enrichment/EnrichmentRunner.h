#pragma once

#include "Archive/Archive.h"
#include "Archive/Reader/ReaderModels.h"
#include "Enrichment/ContactSource.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/StopClock.h"
#include "Enrichment/SuggestionResolver.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// What a run found.
struct EnrichmentResult {
    // Every address given to the run, unchanged, those given to no place included.
    std::vector<EnrichmentHandle> handles{};
    // One per place that answered, in the order asked; a place stopped after its grace has none.
    std::vector<SourceOutcome> outcomes{};
    // The resolver's suggestions for all candidates of the run.
    std::vector<ResolvedSuggestion> resolved{};
    // The run was stopped before every place had answered, or the stop was requested by its end.
    bool wasCancelled = false;

    // The candidates of all outcomes, in outcome order and each place's own order.
    std::vector<NameCandidate> candidates() const;
};

// What storing a run did.
struct EnrichmentRecord {
    std::string runID{};
    // The rows the suggestion table gained.
    std::int64_t suggestionsAdded = 0;
    // The candidates the run handed over.
    std::int64_t suggestionsSeen = 0;
    // The handle keys whose suggestion was accepted at once, in the order of the resolved list.
    std::vector<std::string> applied{};

    friend bool operator==(const EnrichmentRecord&, const EnrichmentRecord&) = default;
};

std::ostream& operator<<(std::ostream& out, const EnrichmentRecord& record);

// One run of name finding: asks the places one after another in run order, spares the network
// places the addresses an address book already matched exactly, writes one log line per place,
// can be stopped at any moment without waiting long for a place that does not stop, and
// resolves what the places found. Holds nothing between runs.
namespace EnrichmentRunner {

// Told before each place is asked: the place, its position from 0, the number of places.
using Progress = std::function<void(ContactSourceID source, std::size_t position, std::size_t count)>;

// Runs on the caller's thread (never the GUI thread), asking each place on a thread of its
// own. Only phone numbers and e-mail addresses are given to places. When `stop` is requested
// no further place is asked, and the place being asked gets `stopGrace` on `clock` to answer;
// a place silent after that is left running ("enrichment source <word>: stopped, left
// running") and the run returns without it. The log and the progress callback are called on
// the caller's thread, in run order. Never throws except std::bad_alloc and a failure to start
// a thread.
EnrichmentResult run(const std::vector<EnrichmentHandle>& handles,
                     const std::vector<std::shared_ptr<ContactSource>>& sources,
                     const std::shared_ptr<EnrichmentLog>& log, std::chrono::milliseconds stopGrace,
                     const Progress& progress, std::stop_token stop,
                     const std::shared_ptr<StopClock>& clock = steadyStopClock());

// Asks one place on a thread of its own and waits for its outcome, as long as it takes. Once
// `stop` is requested the place's own stop token is requested too, and the place has
// `stopGrace` on `clock` to answer; after it, nothing is returned and the place is left to
// finish on its own, its outcome dropped. A place that throws answers with a failed status.
std::optional<SourceOutcome> lookUp(const std::shared_ptr<ContactSource>& source,
                                    const std::vector<EnrichmentHandle>& handles, std::chrono::milliseconds stopGrace,
                                    std::stop_token stop, const std::shared_ptr<StopClock>& clock = steadyStopClock());

// Stores every candidate of the run as a pending suggestion of run `runID` at `at` (an equal
// value, name and place reuses its stored row), in one transaction. With `applyExact`, also
// accepts, for each auto-applicable suggestion whose address still has no name, the suggestion
// of the first exact candidate carrying the suggested name itself; an address without such a
// candidate is left alone. The archive must be open read-write; it is neither opened nor
// closed here. Throws the archive's first error unchanged (ContactSuggestionError,
// SQLiteError); acceptances made before it stay.
EnrichmentRecord record(const EnrichmentResult& result, archive::Archive& archive, bool applyExact,
                        std::string_view runID, archive::ArchiveDate at);

}  // namespace EnrichmentRunner

}  // namespace cobaltmere::enrichment
