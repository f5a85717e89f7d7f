#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/EnrichmentModels.h"
#include "Enrichment/Graph/GraphClient.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/HTTPTransport.h"
#include "Enrichment/StopClock.h"
#include "Support/ArchiveLocation.h"
#include "Names/EnrichmentSettings.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace cobaltmere::archive {
class Archive;
}

// One name-finding pass over the archive, from the application's side: the plan says which
// places to ask; the pass opens the archive for writing on a connection of its own, reads the
// addresses without a name, builds one place per entry of the plan, runs them, stores every
// candidate as a pending suggestion and sums up. It keeps nothing between passes.
namespace cobaltmere::app::FindNamesJob {

// What a finished pass did.
struct Summary {
    // Addresses without a name that the pass looked at, the skipped ones included.
    std::int64_t unnamed = 0;
    // Those that are neither a phone number nor an e-mail address, and were not looked up.
    std::int64_t skipped = 0;
    // New pending-suggestion rows stored.
    std::int64_t added = 0;
    // Distinct addresses with at least one resolved suggestion.
    std::int64_t handlesWithSuggestions = 0;
    // One sentence per place that did not run or did not finish: those never built first, then
    // the places' own outcomes in run order.
    std::vector<std::string> problems{};
    // The owner stopped the pass; places not yet started were not asked.
    bool wasCancelled = false;
    // Addresses named at once because the plan applies exact address-book matches.
    std::int64_t applied = 0;

    friend bool operator==(const Summary&, const Summary&) = default;
};

// The place a running pass asks now: its position from 0 among the pass's places, and their
// number.
struct Progress {
    enrichment::ContactSourceID source = enrichment::ContactSourceID::addressBook;
    std::int64_t index = 0;
    std::int64_t count = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

std::ostream& operator<<(std::ostream& out, const Summary& summary);
std::ostream& operator<<(std::ostream& out, const Progress& progress);

// Why a pass did not start or could not store what it found. what() is the sentence shown.
class Failure : public std::exception {
public:
    enum class Kind { archive, noArchive };
    static Failure archive(std::string sentence) { return Failure(Kind::archive, std::move(sentence)); }
    static Failure noArchive() { return Failure(Kind::noArchive, "No archive is open."); }
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    Failure(Kind kind, std::string sentence) : kind_(kind), sentence_(std::move(sentence)) {}
    Kind kind_;
    std::string sentence_;
};

// Everything the source factory may use. The archive and the addresses are borrowed for the
// factory call only: a place copies what it needs, since it may outlive the pass.
struct SourceContext {
    archive::Archive& archive;
    const std::vector<enrichment::EnrichmentHandle>& handles;
    messagesource::PhoneNumberNormalizer normalizer;
    const EnrichmentPlan& plan;
    std::string ownerName;
    // The pass's one Graph client, or null when the pass has no Microsoft 365 sign-in.
    std::function<std::shared_ptr<enrichment::GraphClient>()> graph;
    // A new transport for the language model.
    std::function<std::shared_ptr<enrichment::HTTPTransport>()> makeTransport;
    std::shared_ptr<enrichment::EnrichmentLog> log;
};

// Builds the place for one entry of the plan, or null to leave it out without a problem.
// Throws what the archive's readers throw.
using SourceFactory =
    std::function<std::shared_ptr<enrichment::ContactSource>(enrichment::ContactSourceID, const SourceContext&)>;

// The application's factory: the backup's address book, the contacts folder (asking only in
// an interactive pass), Microsoft 365 contacts and mail over the pass's client, contact cards,
// message text with the owner's name, and the language model with each address's excerpt.
std::shared_ptr<enrichment::ContactSource> makeSource(enrichment::ContactSourceID source, const SourceContext& context);

// What a pass reaches outside the plan; tests and probe launches stand in for any of it.
struct Options {
    enrichment::GraphEndpoints endpoints = enrichment::GraphEndpoints::publicCloud();
    // A transport with a 30-second limit: libcurl's.
    std::function<std::shared_ptr<enrichment::HTTPTransport>()> makeTransport;
    // Whether the archive folder may not be opened for writing (a disk that is gone).
    std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> refusal;
    std::shared_ptr<enrichment::StopClock> stopClock = enrichment::steadyStopClock();
    // The grace a stopped place has to answer.
    std::chrono::milliseconds stopGrace{1000};
    // The network's minimum spacing between Graph requests.
    std::chrono::milliseconds graphInterval{300};
    // Fills the empty members with the application's own.
    Options completed() const;
};

// Runs one pass on the calling thread (never the GUI thread) and returns its summary. With the
// plan switched off it returns a summary of zeros and opens nothing. A root that holds no
// archive, or lies on a disk that is gone, is refused before anything is opened, so no empty
// archive is ever made there. `progress` is called on this thread before each place; a stop of
// `stop` asks no further place, gives the running one the stop grace, and stores what the
// places asked so far found. Throws Failure with "The archive could not be opened for writing
// (…).", "The archive could not be read (…)." or "The suggestions could not be saved (…).".
Summary run(const std::filesystem::path& root, const EnrichmentPlan& plan,
            std::shared_ptr<enrichment::GraphTokenProvider> m365, const std::string& ownerName,
            const std::shared_ptr<enrichment::EnrichmentActivity>& activity, const SourceFactory& makeSource,
            const std::function<void(const Progress&)>& progress, std::stop_token stop, const Options& options = {});

// The note for a pass that has shown no sign of life: for a Microsoft 365 place whose keyring
// read has waited 3 seconds or more, the keyring sentence; else, after 20 seconds of quiet,
// "No progress from <place> for <whole seconds> seconds. …"; else none. Worded for this desktop.
std::optional<std::string> stallNote(enrichment::ContactSourceID source, double quietFor,
                                     std::optional<double> keychainWait);

}  // namespace cobaltmere::app::FindNamesJob
