/*
 * Runs name-finding passes over small archives and checks what a pass stores, counts, reports and
 * refuses. Most tests fill a Places with FakePlace objects and call runPass, which hands the job a
 * factory that looks places up by id; one test uses FindNamesJob::makeSource with a contacts
 * folder on disk. Results are read from the returned Summary, from the failure thrown, and from
 * the archive itself. The factory keeps a pointer to its Places, which must therefore outlive the
 * pass. Two tests run no pass and check only sentences: the plan's reasons and the stall notes.
 */
#include "Names/FindNamesJob.h"

#include "App/ArchiveHost.h"

#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using enrichment::NameCandidate;
using enrichment::SourceOutcome;
using enrichment::SourceStatus;
using testsupport::FixtureArchive;
using testsupport::TempDirectory;

// A place that answers with fixed names for the keys it is given, and may act while asked.
class FakePlace final : public enrichment::ContactSource {
public:
    // The names are looked up by handle key, so they must be written as the archive's keys are,
    // such as "+14155550101". The status goes out with any names found, whatever it says.
    FakePlace(ContactSourceID id, std::map<std::string, std::string> names, SourceStatus status = SourceStatus::ran())
        : id_(id), names_(std::move(names)), status_(std::move(status)) {}

    ContactSourceID id() const override { return id_; }
    // The stop token is ignored on purpose of the stop test: a place that is asked to stop in the
    // middle of its lookup still returns what it has, and the pass must keep it.
    SourceOutcome lookUp(const std::vector<enrichment::EnrichmentHandle>& handles, std::stop_token) override {
        ++asked;
        if (whileAsked) whileAsked();
        // The count is that of all handles handed in, not of the names found. The status is
        // copied, so the same place can answer in more than one pass.
        SourceOutcome outcome{id_, status_, {}, static_cast<std::int64_t>(handles.size()), 0};
        for (const auto& handle : handles) {
            const auto found = names_.find(handle.key);
            if (found != names_.end()) {
                outcome.candidates.emplace_back(handle.key, found->second, id_, "fake evidence", 0.8, false);
            }
        }
        return outcome;
    }

    // Counts lookups, not the building of the place. Being atomic, it stays correct if the job
    // asks from a thread other than the test's.
    std::atomic<int> asked = 0;
    // Runs in the middle of a lookup, before the answer is made. It is tested before the call
    // because calling an empty std::function throws.
    std::function<void()> whileAsked;

private:
    ContactSourceID id_;
    std::map<std::string, std::string> names_;
    SourceStatus status_;
};

// Stands in for the application's set of places. The pointers are shared, so a test can keep its
// own copy and look at the place after the pass.
struct Places {
    std::map<ContactSourceID, std::shared_ptr<FakePlace>> byID;
    // Goes up for every request, also for an id that is not in the map. Zero therefore shows that
    // the job gave up before it tried to build any place.
    int factoryCalls = 0;

    // std::move only marks the pointer; it is emptied by the assignment, after place->id() has
    // been read. A second place with the same id replaces the first.
    void add(std::shared_ptr<FakePlace> place) { byID[place->id()] = std::move(place); }
    FindNamesJob::SourceFactory factory() {
        return [this](ContactSourceID id, const FindNamesJob::SourceContext&) -> std::shared_ptr<enrichment::ContactSource> {
            ++factoryCalls;
            const auto found = byID.find(id);
            // A null pointer tells the job that the place cannot be built, which it reports as a
            // problem and not as a failure of the pass.
            return found == byID.end() ? nullptr : found->second;
        };
    }
};

// Everything but the sources keeps its default. The tests rely on two of these: the plan is
// enabled, and exact matches are not applied.
EnrichmentPlan planWith(std::vector<ContactSourceID> sources) {
    EnrichmentPlan plan;
    plan.sources = std::move(sources);
    return plan;
}

// A new log for each pass, so entries of one pass cannot mix with those of another.
std::shared_ptr<enrichment::EnrichmentActivity> quietActivity() {
    return std::make_shared<enrichment::EnrichmentActivity>(std::make_shared<enrichment::MemoryEnrichmentLog>());
}

// Wraps the job with a fixed owner's name and the fake places. `steps` is optional, and when given
// it must stay valid until the pass returns.
FindNamesJob::Summary runPass(const std::filesystem::path& root, const EnrichmentPlan& plan, Places& places,
                              std::stop_token stop = {}, std::vector<FindNamesJob::Progress>* steps = nullptr) {
    return FindNamesJob::run(
        root, plan, nullptr, "Sam Owner", quietActivity(), places.factory(),
        [steps](const FindNamesJob::Progress& progress) {
            if (steps) steps->push_back(progress);
        },
        stop);
}

// Two phone numbers, an address and a short code, none of them named.
struct Archive {
    FixtureArchive fixture;
    // Later counts rest on these four handles. The short code 72975 is the one that a pass skips;
    // the other three are looked up.
    Archive() {
        fixture.addHandle({.address = "+14155550101"});
        fixture.addHandle({.address = "+14155550102"});
        fixture.addHandle({.address = "ann@example.com"});
        fixture.addHandle({.address = "72975", .service = "SMS"});
    }
    // Reads the archive anew on each call, so it shows what the pass really stored and not what
    // its summary claims.
    std::vector<archive::PendingContactSuggestion> pending() { return archive::pendingContactSuggestions(fixture.archive()); }
};

TEST(FindNamesJob, APlanThatIsOffOpensNothing) {
    TempDirectory scratch;
    Places places;
    // Built in a lambda so that the plan can be const although one member is changed after
    // planWith.
    const EnrichmentPlan off = [] {
        EnrichmentPlan plan = planWith({ContactSourceID::messageText});
        plan.isEnabled = false;
        return plan;
    }();
    // The folder does not exist, yet nothing is thrown: the switch is looked at before the archive
    // is.
    EXPECT_EQ(runPass(scratch / "nowhere", off, places), FindNamesJob::Summary{});
    EXPECT_EQ(places.factoryCalls, 0);
    EXPECT_FALSE(std::filesystem::exists(scratch / "nowhere"));
}

TEST(FindNamesJob, RefusesAFolderWithoutAnArchiveAndMakesNone) {
    TempDirectory scratch;
    std::filesystem::create_directory(scratch / "empty");
    Places places;
    const EnrichmentPlan plan = planWith({ContactSourceID::messageText});
    // A folder that is missing and one that is there but empty must fail with the same kind and
    // the same sentence.
    for (const auto& root : {scratch / "missing", scratch / "empty"}) {
        try {
            runPass(root, plan, places);
            // FAIL returns from the test and throws nothing, so the catch below cannot swallow it.
            FAIL() << "a pass ran in " << root;
        } catch (const FindNamesJob::Failure& failure) {
            EXPECT_EQ(failure.kind(), FindNamesJob::Failure::Kind::archive);
            EXPECT_STREQ(failure.what(), "The archive could not be opened for writing (No archive is open.).");
        }
        // SQLite creates a missing database when it is opened in its usual read and write mode, so
        // a refused pass could easily leave an empty archive behind.
        EXPECT_FALSE(std::filesystem::exists(root / "archive.sqlite")) << root;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "missing"));

    // A disk that is gone leaves its mount point behind, which may even hold an old archive.
    Archive archive;
    // Replaces the check of the disk, so the refusal can be tested with an archive that is present
    // and in order. The pass must obey the refusal and not the files it finds.
    FindNamesJob::Options unplugged;
    unplugged.refusal = [](const std::filesystem::path&) { return ArchiveLocation::Refusal::volumeNotMounted(); };
    try {
        FindNamesJob::run(archive.fixture.root(), plan, nullptr, "", quietActivity(), places.factory(), {}, {},
                          unplugged);
        FAIL() << "a pass ran on a disk that is not connected";
    } catch (const FindNamesJob::Failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "The archive could not be opened for writing (" +
                                                   ArchiveHost::diskNotConnectedNoticeText(archive.fixture.root()) + ").");
    }
    // Covers all three refused passes above, since they share one Places.
    EXPECT_EQ(places.factoryCalls, 0);
}

TEST(FindNamesJob, SumsUpAPassAndCountsEachAddressOnce) {
    Archive archive;
    Places places;
    // Both places know +14155550101 but under different names, "Dee Lane" and "Dee". That is what
    // separates the number of suggestions from the number of addresses.
    places.add(std::make_shared<FakePlace>(ContactSourceID::vCard,
                                           std::map<std::string, std::string>{{"+14155550101", "Dee Lane"}}));
    places.add(std::make_shared<FakePlace>(
        ContactSourceID::messageText,
        std::map<std::string, std::string>{{"+14155550101", "Dee"}, {"ann@example.com", "Ann Berg"}}));
    std::vector<FindNamesJob::Progress> steps;
    const auto summary =
        runPass(archive.fixture.root(), planWith({ContactSourceID::vCard, ContactSourceID::messageText}), places, {},
                &steps);
    EXPECT_EQ(summary.unnamed, 4);
    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.added, 3);
    EXPECT_EQ(summary.handlesWithSuggestions, 2);
    EXPECT_EQ(summary.applied, 0);
    EXPECT_FALSE(summary.wasCancelled);
    EXPECT_TRUE(summary.problems.empty());
    // A step is reported as a place begins, with the number of places already done: 0 of 2, then 1
    // of 2. There is no closing 2 of 2.
    EXPECT_EQ(steps, (std::vector<FindNamesJob::Progress>{{ContactSourceID::vCard, 0, 2},
                                                          {ContactSourceID::messageText, 1, 2}}));
    EXPECT_EQ(archive.pending().size(), 3u);

    // An archive whose addresses all have names gives zeros.
    FixtureArchive named;
    named.addHandle({.address = "+14155550101"});
    // The override gives the only address a name, so the fake place has nothing to add although it
    // still knows that number.
    named.addContactOverride("+14155550101", "Dee Lane");
    EXPECT_EQ(runPass(named.root(), planWith({ContactSourceID::messageText}), places), FindNamesJob::Summary{});
}

TEST(FindNamesJob, ListsProblemsOfPlacesNeverBuiltBeforeThoseThatDidNotRun) {
    Archive archive;
    Places places;
    places.add(std::make_shared<FakePlace>(
        ContactSourceID::macContacts, std::map<std::string, std::string>{},
        SourceStatus::unavailable("No contacts folder is chosen (Settings \u203A Names).")));
    places.add(std::make_shared<FakePlace>(ContactSourceID::vCard,
                                           std::map<std::string, std::string>{{"+14155550102", "Bo Lind"}}));
    places.add(std::make_shared<FakePlace>(ContactSourceID::messageText, std::map<std::string, std::string>{},
                                           SourceStatus::failed("Message text was not read to the end; look again.")));
    // A place that gives no reason still has a line.
    places.add(std::make_shared<FakePlace>(ContactSourceID::llm, std::map<std::string, std::string>{},
                                           SourceStatus::unavailable("")));
    // The two Microsoft 365 places are in the plan but were not added to `places`, so the factory
    // returns null for them.
    const auto summary = runPass(archive.fixture.root(),
                                 planWith({ContactSourceID::macContacts, ContactSourceID::m365Contacts,
                                           ContactSourceID::vCard, ContactSourceID::m365Mail,
                                           ContactSourceID::messageText, ContactSourceID::llm}),
                                 places);
    // Places that could not be built come first, then those that were asked and did not finish,
    // each group in the order of the plan. So macContacts leads the plan but is third here. vCard
    // ran and has no line, and the model's empty reason is replaced by a general sentence.
    EXPECT_EQ(summary.problems,
              (std::vector<std::string>{
                  "Sign in to Microsoft 365 (Settings \u203A Names) to use Microsoft 365 contacts.",
                  "Sign in to Microsoft 365 (Settings \u203A Names) to use Microsoft 365 mail.",
                  "No contacts folder is chosen (Settings \u203A Names).",
                  "Message text was not read to the end; look again.",
                  "Language model did not finish; look again.",
              }));
    // Trouble in five places does not cost the one that worked its result.
    EXPECT_EQ(summary.added, 1);
}

// The reasons the application itself gives for a place it does not run: one sentence each,
// with a capital, what to do, and no permission where none is asked.
TEST(FindNamesJob, ThePlansOwnReasonsArePlainSentences) {
    // Five reasons in all: this one and two for each Microsoft 365 place.
    std::vector<std::string> reasons{EnrichmentPlan::fillInModelReason()};
    for (const ContactSourceID source : {ContactSourceID::m365Contacts, ContactSourceID::m365Mail}) {
        reasons.push_back(EnrichmentPlan::notSetUpReason(source));
        reasons.push_back(EnrichmentPlan::signInFirstReason(source));
    }
    for (const std::string& reason : reasons) {
        EXPECT_TRUE(reason.front() >= 'A' && reason.front() <= 'Z') << reason;
        EXPECT_TRUE(reason.ends_with(".")) << reason;
        // A full stop followed by a space would mean a second sentence.
        EXPECT_EQ(reason.find(". "), std::string::npos) << reason;
        // The first letter is left off so that both "Permission" and "permission" are found.
        EXPECT_EQ(reason.find("ermission"), std::string::npos) << reason;
        // What to do follows a semicolon or is given by pointing at the settings. One of the two
        // is enough.
        EXPECT_TRUE(reason.find("; ") != std::string::npos || reason.find("(Settings \u203A Names)") != std::string::npos)
            << reason;
    }
}

TEST(FindNamesJob, AStopAfterTheSecondPlaceKeepsWhatTheFirstTwoFound) {
    Archive archive;
    std::stop_source stop;
    Places places;
    places.add(std::make_shared<FakePlace>(ContactSourceID::addressBook,
                                           std::map<std::string, std::string>{{"+14155550101", "Dee Lane"}}));
    auto second = std::make_shared<FakePlace>(ContactSourceID::vCard,
                                              std::map<std::string, std::string>{{"+14155550102", "Bo Lind"}});
    // The stop comes from inside the second lookup, so it always falls at the same point and needs
    // no timing.
    second->whileAsked = [&stop] { stop.request_stop(); };
    places.add(second);
    auto third = std::make_shared<FakePlace>(ContactSourceID::messageText,
                                             std::map<std::string, std::string>{{"ann@example.com", "Ann Berg"}});
    places.add(third);
    const auto summary = runPass(
        archive.fixture.root(),
        planWith({ContactSourceID::addressBook, ContactSourceID::vCard, ContactSourceID::messageText}), places,
        stop.get_token());
    EXPECT_TRUE(summary.wasCancelled);
    EXPECT_EQ(summary.added, 2);
    // The job checks for the stop between places: the third is not asked, even if it had already
    // been built.
    EXPECT_EQ(third->asked, 0);
    std::vector<std::string> names;
    for (const auto& pending : archive.pending()) names.push_back(pending.record.displayName);
    // Sorted because the order in which suggestions are read back is not what this test is about.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Bo Lind", "Dee Lane"}));
}

TEST(FindNamesJob, TheApplicationsPlacesReadTheContactsFolderAndTheArchive) {
    FixtureArchive fixture;
    fixture.addHandle({.address = "+14155550177"});
    const auto cy = fixture.addHandle({.address = "cy@example.com"});
    const auto chat = fixture.addChat({.guid = "cy", .handleIDs = {cy}});
    fixture.addMessage({.guid = "intro", .chatID = chat, .senderHandleID = cy,
                        .text = u"Hi, this is Cy Park from the gym."});
    TempDirectory contacts;
    // The card has the number with dots and no country code. It matches only after 415.555.0177
    // has been normalized to +14155550177.
    testsupport::writeFile(contacts / "book.vcf",
                           testsupport::vCardText({.formattedName = "Dee Example", .phones = {"415.555.0177"}}));
    EnrichmentPlan plan = planWith({ContactSourceID::macContacts, ContactSourceID::vCard, ContactSourceID::messageText});
    plan.contactsFolder = contacts.path();
    // Lets the pass name a handle at once when the match is exact. The card's number is such a
    // match; a name taken from the wording of a message is not and stays pending.
    plan.applyExact = true;
    const auto summary = FindNamesJob::run(fixture.root(), plan, nullptr, "Sam Owner", quietActivity(),
                                           FindNamesJob::makeSource, {}, {});
    EXPECT_TRUE(summary.problems.empty()) << summary;
    // The handle that was named at once still counts here, next to the one that is pending.
    EXPECT_EQ(summary.handlesWithSuggestions, 2);
    EXPECT_EQ(summary.applied, 1);
    std::vector<std::string> pendingNames;
    for (const auto& pending : archive::pendingContactSuggestions(fixture.archive())) {
        pendingNames.push_back(pending.record.displayName + " from " + pending.record.source);
    }
    EXPECT_EQ(pendingNames, (std::vector<std::string>{"Cy Park from text"}));

    // Without a folder the place says so, and the others still run.
    plan.contactsFolder.reset();
    const auto without = FindNamesJob::run(fixture.root(), plan, nullptr, "Sam Owner", quietActivity(),
                                           FindNamesJob::makeSource, {}, {});
    // One plain sentence with the real reason: nothing was refused, nothing asked.
    EXPECT_EQ(without.problems,
              (std::vector<std::string>{"No contacts folder is chosen (Settings \u203A Names)."}));

    // A card saved with a byte-order mark is read; a file over the limit is named in the
    // summary, with the reason.
    plan.contactsFolder = contacts.path();
    // The earlier number already has a name, so the marked card needs a new handle to show that it
    // was read.
    fixture.addHandle({.address = "+14155550178"});
    testsupport::writeFile(contacts / "marked.vcf",
                           "\xEF\xBB\xBF" + testsupport::vCardText({.formattedName = "Em Mark", .phones = {"+14155550178"}}));
    testsupport::writeFile(contacts / "whole.vcf", testsupport::vCardText({.formattedName = "Huge", .phones = {"1"}}));
    // Grows the file to 70 MiB, past the limit of 64, without writing that much. The card at its
    // start is valid, so only the size can be the reason for skipping it.
    std::filesystem::resize_file(contacts / "whole.vcf", 70ull * 1024 * 1024);
    const auto skipping = FindNamesJob::run(fixture.root(), plan, nullptr, "Sam Owner", quietActivity(),
                                            FindNamesJob::makeSource, {}, {});
    EXPECT_EQ(skipping.problems,
              (std::vector<std::string>{
                  "In the contacts folder, 1 file was larger than 64 MiB and was skipped (whole.vcf)."}));
    // The name is already current and not merely suggested, because applyExact is still set in
    // this plan.
    EXPECT_EQ(archive::currentContactName(fixture.archive(), "+14155550178").displayName, "Em Mark");
}

TEST(FindNamesJob, StallNotes) {
    const std::string keychain =
        "Waiting for the keyring to give the saved Microsoft 365 sign-in. If the desktop asks to unlock the keyring, "
        "allow it; the request may be behind this window. Stop works at any time.";
    // Takes whole seconds, since the note drops the fraction: 45.7 seconds of quiet read as 45,
    // not 46.
    const auto quiet = [](std::string label, int seconds) {
        return "No progress from " + label + " for " + std::to_string(seconds) +
               " seconds. Stop works at any time, and what the places already read found is kept.";
    };
    struct Case {
        ContactSourceID source;
        double quietFor;
        std::optional<double> keychainWait;
        std::optional<std::string> note;
    };
    // The keyring note needs a Microsoft 365 place and a wait of at least 3 seconds. It then wins
    // over the other note, even with no quiet time at all. At 2.9 seconds, or for message text
    // with a wait of 10, only the quiet time counts. That note starts at exactly 20 seconds, so
    // 19.9 gives none.
    const std::vector<Case> cases = {
        {ContactSourceID::m365Mail, 50, 3.0, keychain},
        {ContactSourceID::m365Contacts, 0, 3.0, keychain},
        {ContactSourceID::m365Mail, 50, 2.9, quiet("Microsoft 365 mail", 50)},
        {ContactSourceID::m365Mail, 1, 2.9, std::nullopt},
        {ContactSourceID::messageText, 45.7, 10.0, quiet("Message text", 45)},
        {ContactSourceID::messageText, 19.9, std::nullopt, std::nullopt},
        {ContactSourceID::messageText, 20, std::nullopt, quiet("Message text", 20)},
        {ContactSourceID::vCard, 21.5, std::nullopt, quiet("Contact card in a message", 21)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindNamesJob::stallNote(c.source, c.quietFor, c.keychainWait), c.note)
            << c.source << " " << c.quietFor;
    }
}

}  // namespace
}  // namespace cobaltmere::app
