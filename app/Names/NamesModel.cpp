/*
 * Holds the suggested names that await the owner's decision, writes those decisions to the archive
 * and runs the passes that look for new names. Reads go to an executor and a pass to a thread of
 * its own; both post their answers to the GUI thread, where the model's state changes. An answer
 * carries the number of its load or pass and is dropped when a later one has taken over. A
 * decision goes to the host together with a JSON record of it, and a reload follows a write that
 * succeeded or waits. The confidence filter works on the full list kept in memory, so moving it
 * reads nothing from the archive.
 */
#include "Names/NamesModel.h"

#include "App/ArchiveWriteGate.h"

#include "App/ArchiveHost.h"

#include <nlohmann/json.hpp>
#include "Archive/Archive.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/Graph/DelegatedTokenProvider.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "Support/BackgroundRead.h"
#include "Support/ErrorText.h"
#include "Support/WorkerPools.h"
#include "Integrations/CrashCapture.h"
#include "MessageSource/JSONInteger.h"

#include <QPointer>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace cobaltmere::app {

namespace {

constexpr TimerClock::Duration kWatchInterval = std::chrono::seconds(2);

// Decisions are stamped from the system clock, not from environment_.now. The write bodies call
// this themselves, so the time is that of the write, not of the owner's click.
archive::ArchiveDate archiveNow() {
    return std::chrono::time_point_cast<archive::ArchiveDate::duration>(std::chrono::system_clock::now());
}

// A kept decision's text; a name that is not valid UTF-8 is kept with its bad bytes replaced
// rather than not at all.
std::string recordText(const nlohmann::json& record) {
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double seconds(std::chrono::system_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Lets go of what a load replaced on a worker: ten thousand groups take a while to free.
template <typename Value>
void releaseLater(Value value) {
    if (value.empty()) return;
    // The closure owns the contents; swapping them into a temporary frees them while the task
    // runs, rather than whenever the pool destroys the closure.
    readPool().start([value = std::move(value)]() mutable { Value().swap(value); });
}

}  // namespace

// What a load brings back from its worker. `installed` and `error` can both be set: when the
// groups were read but the rejected count failed, loaded() shows the groups and reports the error.
struct NamesModel::Loaded {
    std::optional<Installed> installed;
    std::optional<std::int64_t> rejectedCount;
    std::exception_ptr error;
};

// How a pass ended: passEnded() goes by `summary` alone and uses `failure` only when there is
// none.
struct NamesModel::PassResult {
    std::optional<FindNamesJob::Summary> summary;
    std::string failure;
};

NamesModel::Environment NamesModel::Environment::standard() {
    Environment environment;
    environment.timers = std::make_shared<QtTimerClock>();
    environment.now = [] { return std::chrono::system_clock::now(); };
    environment.ownerName = [] { return EnrichmentSettings::ownerFullName(); };
    environment.makeSource = FindNamesJob::makeSource;
    environment.log = std::make_shared<enrichment::OSEnrichmentLog>();
    return environment;
}

NamesModel::NamesModel(double minimumConfidence, Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), minimumConfidence_(std::clamp(minimumConfidence, 0.0, 1.0)) {}

// The timer goes first because its callback holds a bare `this`. The stop request lets a running
// pass end early; destroying the jthread then waits for it, while what it has posted finds the
// QPointer empty.
NamesModel::~NamesModel() {
    watchTimer_.reset();
    runThread_.request_stop();
}

void NamesModel::setMinimumConfidence(double minimum) {
    minimum = std::clamp(minimum, 0.0, 1.0);
    if (minimum == minimumConfidence_) return;
    minimumConfidence_ = minimum;
    emit minimumConfidenceChanged();
    // allGroups_ is moved out here and put back by install(). Filtering starts from the full list,
    // so lowering the minimum brings back groups that a higher one had hidden.
    install(prepare(std::move(allGroups_), minimumConfidence_));
}

// The minimum itself counts as enough: at 0.5 a group of 0.5 stays and one of 0.49 goes. At 0
// nothing is filtered.
std::vector<NamesModel::Group> NamesModel::visible(const std::vector<Group>& groups, double minimum) {
    if (minimum <= 0) return groups;
    std::vector<Group> kept;
    for (const Group& group : groups) {
        if (group.confidence >= minimum) kept.push_back(group);
    }
    return kept;
}

// Touches no member of the model, so load() can run it on a worker. byKey gives a group's position
// in `visible` under both its handle key and its normalized address, hence room for two entries a
// group: three visible groups reserve six. When two groups share a key, the later one takes it.
NamesModel::Installed NamesModel::prepare(std::vector<Group> all, double minimum) {
    Installed installed;
    installed.minimum = minimum;
    installed.visible = visible(all, minimum);
    installed.all = std::move(all);
    installed.byKey.reserve(installed.visible.size() * 2);
    const auto& phones = messagesource::ContactNormalizer::localPhones();
    for (std::size_t index = 0; index < installed.visible.size(); ++index) {
        const Group& group = installed.visible[index];
        installed.byKey[group.handleKey] = index;
        installed.byKey[messagesource::ContactNormalizer::normalize(group.address, phones)] = index;
    }
    return installed;
}

void NamesModel::install(Installed installed) {
    // The filter changed while the load was under way: filter again here.
    if (installed.minimum != minimumConfidence_) installed = prepare(std::move(installed.all), minimumConfidence_);
    // byKey_ holds positions in groups_, so the two are replaced together, and the signal waits
    // until all three are in place. A slot that looks something up on groupsChanged then finds
    // lists that match.
    releaseLater(std::exchange(allGroups_, std::move(installed.all)));
    releaseLater(std::exchange(groups_, std::move(installed.visible)));
    releaseLater(std::exchange(byKey_, std::move(installed.byKey)));
    emit groupsChanged();
}

void NamesModel::load(ArchiveHost& host, bool force, std::function<void()> then) {
    const ArchiveHost::ReaderPointer reader = host.reader();
    if (!reader) {
        // A load still under way would bring back the groups of an archive no longer shown.
        ++loadSequence_;
        install(prepare({}, minimumConfidence_));
        if (then) then();
        return;
    }
    // The generation is noted when a load starts, not when it lands. A second unforced call during
    // that load therefore returns here and runs `then` before the groups have arrived.
    if (!force && loadedGeneration_ && *loadedGeneration_ == host.generation()) {
        if (then) then();
        return;
    }
    // Set before reading, so a failed load is not retried until the generation changes.
    loadedGeneration_ = host.generation();
    // loaded() applies an answer only while this number is still the latest; a later load or a
    // decision raises it and so cancels this one.
    const std::uint64_t sequence = ++loadSequence_;
    // Copied on the GUI thread so that the worker reads no member. If the filter moves meanwhile,
    // install() sees the difference and filters again.
    const double minimum = minimumConfidence_;
    ReadExecutor& executor = environment_.reads ? *environment_.reads : ReadExecutor::pool();
    QPointer<NamesModel> guard(this);
    executor.run([guard, reader, minimum, sequence, then = std::move(then)]() mutable {
        Loaded result;
        try {
            const std::vector<archive::PendingContactSuggestion> pending = reader->pendingContactSuggestions();
            result.installed = prepare(enrichment::SuggestionReview::groups(pending), minimum);
            result.rejectedCount = reader->rejectedNameCount();
        } catch (...) {
            // Carried to the GUI thread as a value, because the text and the state it changes
            // belong to the model there.
            result.error = std::current_exception();
        }
        postToGuiThread([guard, sequence, result = std::move(result), then = std::move(then)]() mutable {
            if (guard) guard->loaded(sequence, std::move(result));
            // Runs after a failed or overtaken load too, and even when the model is gone, so a
            // callback that touches the model has to check its own guard.
            if (then) then();
        });
    });
}

void NamesModel::loaded(std::uint64_t sequence, Loaded result) {
    if (sequence != loadSequence_) {
        // Overtaken by a later load or a decision: what it read may be older than what is shown.
        if (result.installed) {
            releaseLater(std::move(result.installed->all));
            releaseLater(std::move(result.installed->visible));
        }
        return;
    }
    // Installed before the error is looked at, so groups that were read are shown even when the
    // count after them failed.
    if (result.installed) install(std::move(*result.installed));
    if (result.error) {
        // A reader the host closed or replaced meanwhile: the host's next generation reloads.
        if (!isSupersededReadError(result.error)) {
            setLoadError("The suggested names could not be read (" + readErrorText(result.error) + ").");
            setLoaded(true);
        }
        return;
    }
    // The count is the last thing the worker reads, so without an error it is set.
    setRejectedCount(*result.rejectedCount);
    setLoadError(std::nullopt);
    setLoaded(true);
}

// Pairs each participant who has no contact name yet with the visible group for their address, in
// the conversation's order. The address is normalized just as prepare() did for its keys; a
// different normalization on either side would make the lookups miss. Groups hidden by the
// confidence filter are not offered.
std::vector<std::pair<archive::Participant, NamesModel::Group>> NamesModel::suggestions(
    const archive::ConversationSummary& conversation) const {
    std::vector<std::pair<archive::Participant, Group>> found;
    const auto& phones = messagesource::ContactNormalizer::localPhones();
    for (const archive::Participant& participant : conversation.participants) {
        if (participant.contactName) continue;
        const auto group = byKey_.find(messagesource::ContactNormalizer::normalize(participant.address, phones));
        if (group != byKey_.end()) found.emplace_back(participant, groups_[group->second]);
    }
    return found;
}

// The common path of the owner's decisions: `body` makes the change, `record` describes the same
// change as text, and `done` learns whether it was stored or is waiting. `done` is dropped when
// the model is gone by the time the host answers.
void NamesModel::perform(ArchiveHost& host, std::function<void(archive::Archive&)> body,
                         std::function<void(bool)> done, std::string record) {
    setWriting(true);
    // A load begun before the decision must not land after it with the name still pending.
    ++loadSequence_;
    // Forgotten so that the next unforced load reads again, even after a failed write, which
    // starts no reload itself.
    loadedGeneration_.reset();
    QPointer<NamesModel> guard(this);
    QPointer<ArchiveHost> hostGuard(&host);
    host.writeNames(
        std::move(body), [guard, hostGuard, done = std::move(done)](std::exception_ptr error) {
        if (!guard) return;
        // Waits for a hold on the archive (the application says why): the sheet goes on as after a save.
        guard->lastWriteKept_.reset();
        if (ArchiveHost::waits(error)) {
            guard->lastWriteKept_ = readErrorText(error);
            // Clearing the error sends a waiting write down the path of a stored one: the list is
            // read again and done(true) follows, with lastWriteKept_ holding the reason for the
            // wait.
            error = nullptr;
        }
        if (error) {
            guard->setWriteError("The name could not be saved (" + readErrorText(error) + ").");
            guard->setWriting(false);
            if (done) done(false);
            return;
        }
        guard->setWriteError(std::nullopt);
        // Handed to the reload as its `then`, so isWriting holds until the list has been read
        // again and not just until the write has ended. A reload that fails still ends it.
        const auto finish = [guard, done] {
            if (!guard) return;
            guard->setWriting(false);
            if (done) done(true);
        };
        if (!hostGuard) return finish();
        // Forced because another load may have noted this generation since the write began.
        guard->load(*hostGuard, true, finish);
        }, std::move(record));
}

void NamesModel::accept(const Group& group, ArchiveHost& host, std::function<void(bool)> done) {
    // The body can run after the caller's group is gone, so it takes a copy of the id; the id
    // alone is enough to accept a name as suggested.
    perform(
        host, [id = group.acceptID](archive::Archive& archive) { archive::acceptContactSuggestion(archive, id, archiveNow()); },
        std::move(done), recordText(nlohmann::json{{"kind", "acceptSuggestion"}, {"id", group.acceptID}}));
}

void NamesModel::accept(const Group& group, std::string name, ArchiveHost& host, std::function<void(bool)> done) {
    // Made before the closure below takes `name` by move; built after it, the record could hold an
    // empty name.
    const nlohmann::json record{{"kind", "acceptEditedName"}, {"group", groupRecord(group)}, {"name", name}};
    perform(
        host,
        [group, name = std::move(name)](archive::Archive& archive) {
            enrichment::SuggestionReview::accept(group, name, archive, archiveNow());
        },
        std::move(done), recordText(record));
}

void NamesModel::reject(const Group& group, ArchiveHost& host, std::function<void(bool)> done) {
    const nlohmann::json record{{"kind", "rejectSuggestion"}, {"group", groupRecord(group)}};
    perform(
        host, [group](archive::Archive& archive) { enrichment::SuggestionReview::reject(group, archive, archiveNow()); },
        std::move(done), recordText(record));
}

void NamesModel::acceptAllExact(ArchiveHost& host, std::function<void(std::int64_t)> done) {
    // Chosen from groups_, the filtered list, so a group hidden by the minimum is not accepted
    // unseen.
    std::vector<Group> acceptable = enrichment::SuggestionReview::bulkAcceptable(groups_);
    if (acceptable.empty()) {
        if (done) done(0);
        return;
    }
    nlohmann::json record{{"kind", "acceptAllExact"}, {"groups", nlohmann::json::array()}};
    for (const Group& group : acceptable) record["groups"].push_back(groupRecord(group));
    // Shared by the body, which sets the count, and the completion, which reads it once the write
    // has answered.
    auto named = std::make_shared<std::int64_t>(0);
    perform(
        host,
        [acceptable = std::move(acceptable), named](archive::Archive& archive) {
            *named = static_cast<std::int64_t>(
                enrichment::SuggestionReview::acceptAllExact(acceptable, archive, archiveNow()).size());
        },
        [named, done = std::move(done)](bool stored) {
            if (done) done(stored ? *named : 0);
        },
        recordText(record));
}

void NamesModel::forgetRejectedNames(ArchiveHost& host, std::function<void(bool)> done) {
    perform(
        host, [](archive::Archive& archive) { archive::forgetRejectedNames(archive, archiveNow()); }, std::move(done),
        recordText(nlohmann::json{{"kind", "forgetRejectedNames"}}));
}

// Writes what groupFromRecord() reads back, so a key renamed or dropped here has to change there
// too. The confidence is not part of the record, nor is a supporting record's normalized value,
// which is restored from the group's "key".
nlohmann::json NamesModel::groupRecord(const Group& group) {
    nlohmann::json supporting = nlohmann::json::array();
    for (const archive::ContactSuggestionRecord& record : group.supporting) {
        supporting.push_back({{"id", record.id},
                              {"name", record.displayName},
                              {"source", record.source},
                              {"exactMatch", record.exactMatch}});
    }
    return {{"key", group.handleKey},
            {"address", group.address},
            {"name", group.name},
            {"acceptID", group.acceptID},
            {"exactAddressBookMatch", group.isExactAddressBookMatch},
            {"supporting", std::move(supporting)}};
}

namespace {

// The member `key` of `object` when it is a string.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> booleanMember(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// The bounds are those of std::int64_t itself, so the range refuses no id that fits the type,
// negative ones included.
std::optional<std::int64_t> idMember(const nlohmann::json& object, const char* key) {
    return messagesource::requiredMemberIn<std::int64_t>(object, key, std::numeric_limits<std::int64_t>::min(),
                                                         std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// All or nothing: one missing or mistyped member gives none for the whole group. If the second
// supporting entry has "exactMatch" as 1 instead of true, booleanMember() gives none and the first
// entry is discarded with it. An empty "supporting" array is accepted.
std::optional<NamesModel::Group> NamesModel::groupFromRecord(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    const std::string* key = stringMember(record, "key");
    const std::string* address = stringMember(record, "address");
    const std::string* name = stringMember(record, "name");
    const std::optional<std::int64_t> acceptID = idMember(record, "acceptID");
    const std::optional<bool> exact = booleanMember(record, "exactAddressBookMatch");
    const auto supporting = record.find("supporting");
    if (!key || !address || !name || !acceptID || !exact || supporting == record.end() || !supporting->is_array()) {
        return std::nullopt;
    }
    std::vector<archive::ContactSuggestionRecord> records;
    records.reserve(supporting->size());
    for (const nlohmann::json& kept : *supporting) {
        if (!kept.is_object()) return std::nullopt;
        const std::optional<std::int64_t> id = idMember(kept, "id");
        const std::string* keptName = stringMember(kept, "name");
        const std::string* source = stringMember(kept, "source");
        const std::optional<bool> exactMatch = booleanMember(kept, "exactMatch");
        if (!id || !keptName || !source || !exactMatch) return std::nullopt;
        archive::ContactSuggestionRecord& made = records.emplace_back();
        made.id = *id;
        // groupRecord() writes the key once for the group, and each supporting record gets it back
        // here.
        made.normalizedValue = *key;
        made.displayName = *keptName;
        made.source = *source;
        made.exactMatch = *exactMatch;
    }
    Group group;
    group.handleKey = *key;
    group.address = *address;
    group.name = *name;
    group.acceptID = *acceptID;
    group.isExactAddressBookMatch = *exact;
    group.supporting = enrichment::SuggestionRecords(std::move(records));
    return group;
}

// Starts a pass and returns; a call while one runs, or without an archive root, does nothing. The
// pass is "running" without progress until its first step is posted, and passEnded() closes it.
void NamesModel::findNames(ArchiveHost& host, EnrichmentPlan plan, std::shared_ptr<enrichment::GraphTokenProvider> m365) {
    if (run_.isRunning()) return;
    if (!host.root()) return;
    setRun(RunState::running(std::nullopt, false));
    setStallNote(std::nullopt);

    auto activity = std::make_shared<enrichment::EnrichmentActivity>(environment_.log, environment_.now);
    // Called before `m365` is moved into the thread. The cast gives none for another kind of token
    // provider, and the watch then reports no keyring wait.
    watch(activity, std::dynamic_pointer_cast<enrichment::DelegatedTokenProvider>(m365), *host.root());

    const std::uint64_t pass = ++passSequence_;
    QPointer<NamesModel> guard(this);
    QPointer<ArchiveHost> hostGuard(&host);
    // A pass may take minutes (Microsoft 365 spaces its requests): a thread of its own, never a
    // pool's. What a place left running still touches it owns through shared pointers.
    runThread_ = std::jthread([guard, hostGuard, pass, root = *host.root(), plan = std::move(plan),
                               m365 = std::move(m365), activity, environment = environment_](std::stop_token stop) {
        CrashCapture::prepareThread();
        const auto progress = [guard](const FindNamesJob::Progress& step) {
            postToGuiThread([guard, step] {
                if (!guard || !guard->run_.isRunning()) return;
                // Keeps the cancelling flag as it stands: a step posted just before Stop would
                // otherwise make the pass look uncancelled.
                guard->setRun(RunState::running(step, guard->run_.isCancelling()));
            });
        };
        PassResult result;
        try {
            const std::string owner = environment.ownerName ? environment.ownerName() : std::string();
            result.summary = FindNamesJob::run(root, plan, m365, owner, activity, environment.makeSource, progress,
                                               stop, environment.job);
        } catch (...) {
            // An exception must not leave the thread's function, as that would end the process; it
            // becomes the failure text instead.
            result.failure = errorText(std::current_exception());
        }
        postToGuiThread([guard, hostGuard, pass, result = std::move(result)]() mutable {
            if (guard) guard->passEnded(pass, std::move(result), hostGuard.data());
        });
    });
}

void NamesModel::passEnded(std::uint64_t pass, PassResult result, ArchiveHost* host) {
    if (pass != passSequence_) return;
    watchTimer_.reset();
    setStallNote(std::nullopt);
    // The result shows at once; the names the pass stored follow when the reload started below has
    // landed.
    setRun(result.summary ? RunState::finished(std::move(*result.summary)) : RunState::failed(std::move(result.failure)));
    if (!host) return;
    QPointer<NamesModel> guard(this);
    QPointer<ArchiveHost> hostGuard(host);
    host->namesChanged([guard, hostGuard] {
        if (guard && hostGuard) guard->load(*hostGuard, true);
    });
}

void NamesModel::stopFinding() {
    if (!run_.isRunning()) return;
    // The pass stays "running", now cancelling, until passEnded(). The stop request only asks, and
    // the job ends when it notices.
    setRun(RunState::running(run_.progress(), true));
    runThread_.request_stop();
}

void NamesModel::dismissResult() {
    if (run_.isRunning()) return;
    setRun(RunState::idle());
}

void NamesModel::watch(std::shared_ptr<enrichment::EnrichmentActivity> activity,
                       std::shared_ptr<enrichment::DelegatedTokenProvider> keychain, std::filesystem::path root) {
    // The closure shares ownership of the activity and the provider, so the bare pointer and
    // reference given to watchTick() hold for as long as the timer does.
    watchTimer_ = environment_.timers->schedule(
        kWatchInterval, TimerClock::Repeat::every,
        [this, activity = std::move(activity), keychain = std::move(keychain), root = std::move(root)] {
            watchTick(*activity, keychain.get(), root);
        });
}

// Decides what a slow pass tells the owner, first match first: nothing before the first step or
// once Stop was pressed, then a held archive, then silence. With the last activity 45 seconds ago
// and the keyring waiting for 30, stallNote() is asked with 45.0 and 30.0.
void NamesModel::watchTick(const enrichment::EnrichmentActivity& activity, enrichment::DelegatedTokenProvider* keychain,
                           const std::filesystem::path& root) {
    if (!run_.isRunning() || !run_.progress() || run_.isCancelling()) {
        setStallNote(std::nullopt);
        return;
    }
    // A move holds the archive's writes: the pass saves what it found once the move has ended.
    if (ArchiveWriteGate::shared().isHeld(root)) {
        setStallNote("The archive is being moved: the names found are saved when the move ends. Stop ends the pass "
                     "without saving them.");
        return;
    }
    const auto now = environment_.now();
    // None both without a delegated provider and when its store is not waiting.
    std::optional<double> keychainWait;
    if (keychain) {
        if (const auto since = keychain->storeActivity().waitingSince()) keychainWait = seconds(now - *since);
    }
    setStallNote(FindNamesJob::stallNote(run_.progress()->source, seconds(now - activity.lastActivity()), keychainWait));
}

void NamesModel::setRun(RunState run) {
    if (run_ == run) return;
    run_ = std::move(run);
    emit runChanged();
}

// Each tick sets the note anew, so the comparison keeps an unchanged text from notifying every two
// seconds.
void NamesModel::setStallNote(std::optional<std::string> note) {
    if (stallNote_ == note) return;
    stallNote_ = std::move(note);
    emit stallNoteChanged();
}

void NamesModel::setWriting(bool writing) {
    if (isWriting_ == writing) return;
    isWriting_ = writing;
    emit isWritingChanged();
}

void NamesModel::setWriteError(std::optional<std::string> error) {
    if (writeError_ == error) return;
    writeError_ = std::move(error);
    emit writeErrorChanged();
}

void NamesModel::setLoadError(std::optional<std::string> error) {
    if (loadError_ == error) return;
    loadError_ = std::move(error);
    emit loadErrorChanged();
}

void NamesModel::setLoaded(bool loaded) {
    if (isLoaded_ == loaded) return;
    isLoaded_ = loaded;
    emit isLoadedChanged();
}

void NamesModel::setRejectedCount(std::int64_t count) {
    if (rejectedCount_ == count) return;
    rejectedCount_ = count;
    emit rejectedCountChanged();
}

}  // namespace cobaltmere::app
