#include "Enrichment/EnrichmentRunner.h"

#include "Archive/Reader/ContactSuggestions.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/FirstAnswer.h"

#include <algorithm>
#include <ostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace cobaltmere::enrichment {

namespace {

using messagesource::HandleIdentity;

// The newest stored suggestion. The table only grows and a new row's id is above every
// earlier one, so the rows a store added are the ids it returned above this; counting the
// whole table before and after would read it twice.
constexpr std::string_view newestSuggestionSQL = "SELECT max(id) FROM contact_suggestion";

SourceOutcome askPlace(ContactSource& source, const std::vector<EnrichmentHandle>& handles, std::stop_token stop) {
    try {
        return source.lookUp(handles, std::move(stop));
    } catch (...) {
        // A place must not throw; if one does, the run goes on without its names, and the log
        // line says it failed without repeating what the exception may carry.
        return SourceOutcome{.source = source.id(),
                             .status = SourceStatus::failed(std::string(label(source.id())) +
                                                           " stopped with an unexpected error; look again, and "
                                                           "report a problem if it happens again."),
                             .candidates = {},
                             .handlesLookedUp = 0,
                             .requests = 0};
    }
}

std::string outcomeLine(const SourceOutcome& outcome) {
    return "enrichment source " + std::string(logName(outcome.source)) + ": " + outcome.status.description() + ", " +
           std::to_string(outcome.candidates.size()) + " candidates, " + std::to_string(outcome.requests) +
           " requests";
}

std::int64_t newestSuggestionID(archive::Archive& archive) {
    return archive.connection.scalarInt(newestSuggestionSQL).value_or(0);
}

}  // namespace

std::vector<NameCandidate> EnrichmentResult::candidates() const {
    std::vector<NameCandidate> all;
    for (const SourceOutcome& outcome : outcomes) {
        all.insert(all.end(), outcome.candidates.begin(), outcome.candidates.end());
    }
    return all;
}

std::ostream& operator<<(std::ostream& out, const EnrichmentRecord& record) {
    out << "{run " << record.runID << ", added " << record.suggestionsAdded << ", seen " << record.suggestionsSeen
        << ", applied";
    for (const std::string& key : record.applied) out << ' ' << key;
    return out << '}';
}

namespace EnrichmentRunner {

std::optional<SourceOutcome> lookUp(const std::shared_ptr<ContactSource>& source,
                                    const std::vector<EnrichmentHandle>& handles, std::chrono::milliseconds stopGrace,
                                    std::stop_token stop, const std::shared_ptr<StopClock>& clock) {
    // Everything the place's thread and the grace timer touch is theirs through shared_ptr or
    // a copy: either may outlive this call.
    auto answer = std::make_shared<FirstAnswer<std::optional<SourceOutcome>>>();
    std::stop_source placeStop;
    std::thread([source, handles, answer, token = placeStop.get_token()] {
        answer->give(askPlace(*source, handles, token));
    }).detach();

    std::stop_source timerStop;
    std::optional<SourceOutcome> outcome;
    {
        // Runs at once when the stop came before the wait, else on the thread that requests it.
        std::stop_callback onStop(stop, [&placeStop, &timerStop, answer, clock, stopGrace] {
            placeStop.request_stop();
            std::thread([answer, clock, stopGrace, token = timerStop.get_token()] {
                clock->sleepFor(std::chrono::duration_cast<StopClock::Duration>(stopGrace), token);
                answer->give(std::nullopt);
            }).detach();
        });
        outcome = answer->value();
    }
    // The callback has finished (its destructor waits for it), so a timer it started is told
    // here that it is no longer needed.
    timerStop.request_stop();
    return outcome;
}

EnrichmentResult run(const std::vector<EnrichmentHandle>& handles,
                     const std::vector<std::shared_ptr<ContactSource>>& sources,
                     const std::shared_ptr<EnrichmentLog>& log, std::chrono::milliseconds stopGrace,
                     const Progress& progress, std::stop_token stop, const std::shared_ptr<StopClock>& clock) {
    EnrichmentResult result;
    result.handles = handles;

    std::vector<EnrichmentHandle> eligible;
    for (const EnrichmentHandle& handle : handles) {
        if (handle.identity.kind() != HandleIdentity::Kind::skipped) eligible.push_back(handle);
    }

    std::vector<std::shared_ptr<ContactSource>> ordered = sources;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& left, const auto& right) { return left->id() < right->id(); });

    std::unordered_set<std::string> matched;
    bool stopped = false;
    for (std::size_t position = 0; position < ordered.size(); ++position) {
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        const std::shared_ptr<ContactSource>& source = ordered[position];
        const ContactSourceID id = source->id();
        if (progress) progress(id, position, ordered.size());

        std::vector<EnrichmentHandle> chosen;
        if (usesNetwork(id)) {
            for (const EnrichmentHandle& handle : eligible) {
                if (!matched.contains(canonicalKey(handle.key))) chosen.push_back(handle);
            }
        } else {
            chosen = eligible;
        }

        std::optional<SourceOutcome> outcome = lookUp(source, chosen, stopGrace, stop, clock);
        if (!outcome) {
            if (log) log->record("enrichment source " + std::string(logName(id)) + ": stopped, left running");
            stopped = true;
            break;
        }
        if (log) log->record(outcomeLine(*outcome));
        for (const NameCandidate& candidate : outcome->candidates) {
            if (candidate.exactMatch && isAddressBook(candidate.source)) matched.insert(canonicalKey(candidate.handleKey));
        }
        result.outcomes.push_back(std::move(*outcome));
    }

    result.resolved = SuggestionResolver::resolve(result.candidates());
    result.wasCancelled = stopped || stop.stop_requested();
    return result;
}

EnrichmentRecord record(const EnrichmentResult& result, archive::Archive& archive, bool applyExact,
                        std::string_view runID, archive::ArchiveDate at) {
    const std::vector<NameCandidate> candidates = result.candidates();

    std::vector<archive::NewContactSuggestion> suggestions;
    suggestions.reserve(candidates.size());
    for (const NameCandidate& candidate : candidates) {
        suggestions.push_back({.normalizedValue = candidate.handleKey,
                               .displayName = candidate.name,
                               .source = std::string(rawValue(candidate.source)),
                               .evidence = candidate.evidence,
                               .confidence = candidate.confidence,
                               .exactMatch = candidate.exactMatch});
    }
    // Refused before reading anything, as the store refuses.
    archive::requireWritable(archive);
    const std::int64_t newestBefore = newestSuggestionID(archive);
    const std::vector<std::int64_t> ids = archive::addContactSuggestions(archive, suggestions, runID, at);
    std::unordered_set<std::int64_t> added;
    for (std::int64_t id : ids) {
        if (id > newestBefore) added.insert(id);
    }

    EnrichmentRecord outcome{.runID = std::string(runID),
                             .suggestionsAdded = static_cast<std::int64_t>(added.size()),
                             .suggestionsSeen = static_cast<std::int64_t>(candidates.size()),
                             .applied = {}};
    if (!applyExact) return outcome;

    // The exact candidates of each address, in candidate order.
    std::unordered_map<std::string, std::vector<std::size_t>> exactOfKey;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (candidates[index].exactMatch) exactOfKey[canonicalKey(candidates[index].handleKey)].push_back(index);
    }
    std::vector<std::int64_t> accepted;
    std::vector<std::string> keys;
    for (const ResolvedSuggestion& suggestion : result.resolved) {
        if (!suggestion.autoApplicable) continue;
        if (archive::currentContactName(archive, suggestion.handleKey).displayName) continue;
        const auto exact = exactOfKey.find(canonicalKey(suggestion.handleKey));
        if (exact == exactOfKey.end()) continue;
        // Only a candidate carrying the suggested name itself is accepted: accepting an exact
        // match under another spelling would write a name the owner was never shown.
        const auto carrier = std::find_if(exact->second.begin(), exact->second.end(),
                                          [&](std::size_t index) { return candidates[index].name == suggestion.name; });
        if (carrier == exact->second.end()) continue;
        accepted.push_back(ids[*carrier]);
        keys.push_back(suggestion.handleKey);
    }
    // Each address is its own, so no acceptance can name another's: they are written together,
    // in one transaction instead of one each.
    try {
        archive::acceptContactSuggestions(archive, accepted, at);
    } catch (...) {
        // A failure SQLite answers by rolling the whole transaction back (a full disk, an I/O
        // error) takes the acceptances before it along. They are written again one by one, each
        // kept as it is written, up to the one that fails, whose error is thrown; those the batch
        // kept are named already and left alone.
        for (std::size_t index = 0; index < accepted.size(); ++index) {
            if (archive::currentContactName(archive, keys[index]).displayName) continue;
            archive::acceptContactSuggestion(archive, accepted[index], at);
        }
    }
    outcome.applied = std::move(keys);
    return outcome;
}

}  // namespace EnrichmentRunner

}  // namespace cobaltmere::enrichment
