/*
 * Takes a plan of places to ask through one blocking pass and turns what they find into stored
 * suggestions and a Summary. run() first refuses or opens the archive and reads the unnamed
 * addresses, then has the factory build the places while that connection is open. The runner asks
 * them; only afterwards does run() enter the write gate, reopen the archive if it has moved
 * meanwhile, and record the result. Trouble with opening, reading or recording leaves as a
 * Failure, while a place's own trouble becomes a line in the summary. stallNote stands apart and
 * only words a note from the times it is given.
 */
#include "Names/FindNamesJob.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "Archive/Archive.h"
#include "Archive/UUID.h"
#include "Enrichment/EnrichmentRunner.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Sources/AddressBookSources.h"
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "Enrichment/Sources/LLMSource.h"
#include "Enrichment/Sources/M365Sources.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Enrichment/Sources/VCardSource.h"
#include "Support/ErrorText.h"
#include "Support/LinuxWording.h"

#include <ostream>
#include <unordered_set>

namespace cobaltmere::app::FindNamesJob {

using enrichment::ContactSourceID;
using enrichment::SourceStatus;

namespace {

// Gives the Failure texts of run() one shape: the opening "The archive could not be read" and the
// error text "disk full" make "The archive could not be read (disk full).".
std::string sentence(std::string_view opening, const std::exception_ptr& error) {
    return std::string(opening) + " (" + errorText(error) + ").";
}

// These two places need the sign-in and share the pass's Graph client, so run() leaves them out
// without one, and stallNote considers a keyring wait for them alone.
bool isMicrosoft365(ContactSourceID source) {
    return source == ContactSourceID::m365Contacts || source == ContactSourceID::m365Mail;
}

// A place's reason and notes are sentences of their own, shown as they stand; a place that gave
// no reason still gets a line.
std::vector<std::string> problemLines(const enrichment::SourceOutcome& outcome) {
    // A place that ran can add several lines or, without notes, none; a place with any other
    // status adds exactly one.
    if (outcome.status.kind() == SourceStatus::Kind::ran) return outcome.status.notes();
    if (!outcome.status.reason().empty()) return {outcome.status.reason()};
    return {std::string(enrichment::label(outcome.source)) + " did not finish; look again."};
}

// The explicit cast drops whatever part of the system clock's time is finer than ArchiveDate can
// hold.
archive::ArchiveDate now() {
    return std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now());
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Summary& summary) {
    out << "Summary(unnamed " << summary.unnamed << ", skipped " << summary.skipped << ", added " << summary.added
        << ", with suggestions " << summary.handlesWithSuggestions << ", applied " << summary.applied
        << (summary.wasCancelled ? ", cancelled" : "") << ", problems [";
    // Each problem is quoted and followed by a space, so two of them print as ["a" "b" ] and none
    // as [].
    for (const std::string& problem : summary.problems) out << '"' << problem << "\" ";
    return out << "])";
}

std::ostream& operator<<(std::ostream& out, const Progress& progress) {
    return out << "Progress(" << progress.source << ", " << progress.index << " of " << progress.count << ")";
}

// Works on a copy, so the caller's options stay as given. The stop clock has a default already and
// is filled here only when a caller cleared it.
Options Options::completed() const {
    Options options = *this;
    if (!options.makeTransport) {
        options.makeTransport = [] { return std::make_shared<enrichment::CurlTransport>(30.0); };
    }
    if (!options.refusal) {
        options.refusal = [](const std::filesystem::path& folder) { return ArchiveLocation::refusal(folder); };
    }
    if (!options.stopClock) options.stopClock = enrichment::steadyStopClock();
    return options;
}

// Archive contents are read here, during the factory call, and handed to the places as values
// built from them. Null means the place lacks something it needs: a Graph client or the model's
// configuration.
std::shared_ptr<enrichment::ContactSource> makeSource(ContactSourceID source, const SourceContext& context) {
    namespace corpus = enrichment::ArchiveCorpus;
    switch (source) {
    case ContactSourceID::addressBook:
        return std::make_shared<enrichment::BackupAddressBookSource>(corpus::contactSnapshots(context.archive),
                                                                     context.normalizer);
    case ContactSourceID::macContacts:
        return std::make_shared<enrichment::MacContactsSource>(
            std::make_shared<enrichment::VCardFolderContactStore>(context.plan.contactsFolder), context.normalizer,
            context.plan.interactive);
    case ContactSourceID::m365Contacts: {
        // Tests the function itself before calling it, since calling an empty std::function
        // throws. run() has already reported a missing sign-in before it gets here, so the null
        // result matters to other callers.
        auto client = context.graph ? context.graph() : nullptr;
        if (!client) return nullptr;
        return std::make_shared<enrichment::M365ContactsSource>(std::move(client), context.normalizer);
    }
    case ContactSourceID::vCard:
        return std::make_shared<enrichment::VCardSource>(corpus::contactCards(context.archive), context.normalizer);
    case ContactSourceID::m365Mail: {
        auto client = context.graph ? context.graph() : nullptr;
        if (!client) return nullptr;
        return std::make_shared<enrichment::M365MailSource>(std::move(client), context.normalizer);
    }
    case ContactSourceID::messageText:
        return std::make_shared<enrichment::MessageTextSource>(corpus::textCorpus(context.archive, context.handles),
                                                               std::vector<std::string>{context.ownerName});
    case ContactSourceID::llm: {
        // Must come before the loop, which reads maxLines from this configuration.
        if (!context.plan.llm) return nullptr;
        std::map<std::string, std::vector<enrichment::ConversationLine>> windows;
        for (const enrichment::EnrichmentHandle& handle : context.handles) {
            // A skipped address is not looked up, so no excerpt is read for it and it has no entry
            // in the map.
            if (handle.identity.kind() == messagesource::HandleIdentity::Kind::skipped) continue;
            windows[handle.key] = corpus::conversationWindow(context.archive, handle, context.plan.llm->maxLines);
        }
        // makeTransport is called without a test for emptiness: run() passes the one from the
        // completed options, and any other caller has to set it.
        return std::make_shared<enrichment::LLMSource>(*context.plan.llm, std::move(windows), context.makeTransport(),
                                                       context.log, context.normalizer);
    }
    }
    return nullptr;
}

Summary run(const std::filesystem::path& root, const EnrichmentPlan& plan,
            std::shared_ptr<enrichment::GraphTokenProvider> m365, const std::string& ownerName,
            const std::shared_ptr<enrichment::EnrichmentActivity>& activity, const SourceFactory& factory,
            const std::function<void(const Progress&)>& progress, std::stop_token stop, const Options& given) {
    if (!plan.isEnabled) return Summary{};
    // From here on the completed copy is used, so makeTransport and refusal can be called without
    // testing them.
    const Options options = given.completed();

    // A read-write opening makes a new, empty archive in a missing folder or on the mount point
    // of a disk that is gone: refused first, as the host refuses the owner's decisions.
    if (std::exception_ptr refusal = ArchiveHost::writeRefusal(root, options.refusal)) {
        throw Failure::archive(sentence("The archive could not be opened for writing", refusal));
    }
    // Held by pointer and declared outside the try because the connection may have to be replaced
    // after a move, further down.
    std::unique_ptr<archive::Archive> archive;
    try {
        archive = archive::Archive::open(root, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    } catch (...) {
        throw Failure::archive(sentence("The archive could not be opened for writing", std::current_exception()));
    }
    // Every path out closes the connection: the archive object closes it when it goes.

    const messagesource::PhoneNumberNormalizer normalizer(plan.countryCode);
    std::vector<enrichment::EnrichmentHandle> handles;
    try {
        // The normaliser that reads the addresses is the same one the places receive through the
        // context, so both work with the plan's calling code.
        handles = enrichment::ArchiveCorpus::unnamedHandles(*archive, normalizer);
    } catch (...) {
        throw Failure::archive(sentence("The archive could not be read", std::current_exception()));
    }

    // One client for both Microsoft 365 places, so the spacing and the budget hold for the two.
    std::shared_ptr<enrichment::GraphClient> client;
    // Without a sign-in the client stays null. The pass's stop token goes into the client as well,
    // and the activity object serves as its log.
    if (m365) {
        client = std::make_shared<enrichment::GraphClient>(
            m365, options.makeTransport(),
            enrichment::GraphClient::Policy{options.graphInterval, 4, std::chrono::seconds(60), 1500}, activity,
            options.endpoints, enrichment::GraphClient::Sleep{}, enrichment::GraphClient::MonotonicClock{}, stop);
    }
    // Meant for the factory loop only: it refers to *archive, and that object is destroyed if the
    // archive has to be reopened below. The graph function hands out the same client at each call.
    const SourceContext context{*archive, handles, normalizer, plan, ownerName,
                                [client] { return client; }, options.makeTransport, activity};

    std::vector<std::string> problems;
    std::vector<std::shared_ptr<enrichment::ContactSource>> sources;
    // Places are added in the plan's order. A missing sign-in costs only that place and leaves its
    // line ahead of the outcomes' lines.
    for (const ContactSourceID source : plan.sources) {
        if (isMicrosoft365(source) && !m365) {
            problems.push_back(EnrichmentPlan::signInFirstReason(source));
            continue;
        }
        try {
            if (auto built = factory(source, context)) sources.push_back(std::move(built));
        } catch (...) {
            // An exception from the factory ends the whole pass, unlike a null, which merely
            // leaves the place out. Nothing has been recorded by then.
            throw Failure::archive(sentence("The archive could not be read", std::current_exception()));
        }
    }

    const enrichment::EnrichmentResult result = enrichment::EnrichmentRunner::run(
        handles, sources, activity, options.stopGrace,
        [&](ContactSourceID source, std::size_t position, std::size_t count) {
            // The activity is touched at each place's start even when the caller gave no progress
            // function.
            activity->touch();
            if (progress) {
                progress(Progress{source, static_cast<std::int64_t>(position), static_cast<std::int64_t>(count)});
            }
        },
        stop, options.stopClock);

    for (const enrichment::SourceOutcome& outcome : result.outcomes) {
        for (const std::string& line : problemLines(outcome)) problems.push_back(line);
    }

    // The pass writes only here, through the door every decision takes: a move copying the
    // archive meanwhile holds it, and afterwards the pass writes into the archive's new place.
    // Stop ends the wait: what the places found cannot be saved before the move ends.
    const ArchiveWriteGate::Pass pass = [&] {
        // The lambda is called at once so that the pass can be const and still be obtained inside
        // a try. It is held until run() returns, which covers the reopening and the recording.
        try {
            return ArchiveWriteGate::shared().enter(root, stop);
        } catch (const ArchiveWriteGate::Stopped&) {
            throw Failure::archive(sentence("The suggestions could not be saved", std::current_exception()));
        }
    }();
    // The root differs when the archive was moved since this pass began. The new folder gets the
    // same refusal check as the first one, because opening it for writing could likewise create an
    // empty archive.
    if (pass.root() != root) {
        if (std::exception_ptr refusal = ArchiveHost::writeRefusal(pass.root(), options.refusal)) {
            throw Failure::archive(sentence("The suggestions could not be saved", refusal));
        }
        // Closes the connection to the old place before the new one is opened. The result is held
        // in memory, so it can be recorded through the new connection.
        archive.reset();
        try {
            archive = archive::Archive::open(pass.root(), archive::Archive::Mode::readWrite,
                                             archive::Archive::currentAppVersion());
        } catch (...) {
            throw Failure::archive(sentence("The suggestions could not be saved", std::current_exception()));
        }
    }
    enrichment::EnrichmentRecord record;
    try {
        // Each pass records under a fresh random id and the current time. With applyExact off in
        // the plan, that choice is passed on unchanged.
        record = enrichment::EnrichmentRunner::record(result, *archive, plan.applyExact,
                                                      archive::UUID::random().text(), now());
    } catch (...) {
        throw Failure::archive(sentence("The suggestions could not be saved", std::current_exception()));
    }

    Summary summary;
    summary.unnamed = static_cast<std::int64_t>(handles.size());
    // Skipped addresses are counted within unnamed, not beside it: ten addresses with three
    // skipped give unnamed 10 and skipped 3.
    for (const enrichment::EnrichmentHandle& handle : handles) {
        if (handle.identity.kind() == messagesource::HandleIdentity::Kind::skipped) ++summary.skipped;
    }
    summary.added = record.suggestionsAdded;
    // One address can be resolved more than once, so keys are gathered in a set: three entries for
    // two addresses count as 2.
    std::unordered_set<std::string> named;
    for (const auto& resolved : result.resolved) named.insert(resolved.handleKey);
    summary.handlesWithSuggestions = static_cast<std::int64_t>(named.size());
    summary.problems = std::move(problems);
    summary.wasCancelled = result.wasCancelled;
    summary.applied = static_cast<std::int64_t>(record.applied.size());
    // Locals are destroyed in reverse order, so the gate's pass would go before the archive.
    // Closing here ends the connection while the pass is still held.
    archive->close();
    return summary;
}

std::optional<std::string> stallNote(ContactSourceID source, double quietFor, std::optional<double> keychainWait) {
    // Tested first, so a keyring wait wins over the general note: a Microsoft 365 place that has
    // waited 3 seconds gets this text even when quietFor is also past 20. A wait reported for
    // another place is ignored.
    if (isMicrosoft365(source) && keychainWait && *keychainWait >= 3) {
        return linuxWording(std::string(
            "Waiting for macOS Keychain access to the saved Microsoft 365 sign-in. If macOS asks, allow Cobaltmere to "
            "use it; the request may be behind this window. Stop works at any time."));
    }
    // The cast cuts off the fraction: 45.9 seconds of quiet reads as "45 seconds", and 19.9 gives
    // no note at all.
    if (quietFor >= 20) {
        return "No progress from " + std::string(enrichment::label(source)) + " for " +
               std::to_string(static_cast<std::int64_t>(quietFor)) +
               " seconds. Stop works at any time, and what the places already read found is kept.";
    }
    return std::nullopt;
}

}  // namespace cobaltmere::app::FindNamesJob
