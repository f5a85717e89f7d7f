// Settings › Names: the rules of its model as tables (place statuses, the three buttons, the
// language model's status, note and resets, the key store's failures, the connection test and
// its stale results), the connection test against a loopback model endpoint, and the pane
// rendered light and dark in each of its states.
#include "AppTestEnvironment.h"
#include "SilentPlace.h"

#include "App/ArchiveHost.h"
#include "App/NavigationModel.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Keychain/KeychainError.h"
#include "Keychain/SecretStore.h"
#include "Names/EnrichmentSettings.h"
#include "Names/M365Account.h"
#include "Names/ModelKeyStore.h"
#include "Names/NamesModel.h"
#include "Support/BackgroundRead.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"
#include "Views/Imports/ImportFlow.h"
#include "Views/Names/FindNamesPanel.h"
#include "Views/Names/NamesText.h"
#include "Views/Settings/NamesSettingsModel.h"
#include "Views/Settings/NamesSettingsPane.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>


namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using SourceKind = SourceRowStatus::Kind;
using testing::waitFor;
using testsupport::FakeMicrosoft365;
using testsupport::FixtureArchive;
using testsupport::LoopbackAnswer;
using testsupport::LoopbackHTTPServer;
namespace Settings = EnrichmentSettings;

// A key store whose saves and removals fail as a locked keyring's do.
class RefusingKeyStore final : public ModelKeyStore {
public:
    // Reports no key, so a model over this store starts without one, and hasKey() still reads
    // false after a refused save. There is then no earlier key that could hide a failed one.
    std::optional<enrichment::Secret> load() override { return std::nullopt; }
    std::optional<std::string> reveal() override { return std::nullopt; }
    // Throws instead of returning a result, so the model has to catch it and turn what() into its
    // keyError() text. KeySavesClearsAndTheirFailures builds the same error to get the expected
    // wording.
    void save(std::string_view) override { throw keychain::KeychainError(keychain::KeychainError::interactionNotAllowed); }
    void clear() override { throw keychain::KeychainError(keychain::KeychainError::interactionNotAllowed); }
};

// The Microsoft 365 side of a setup.
enum class M365 { notSetUp, signedOut, signedIn };

// A host (over a fixture archive or none), its names model with a silent place, the account and
// key store the test asks for, and the settings, navigation and toasts a pane uses.
struct PaneSetup {
    // The order of these members matters. The navigation model is built from *settings, so the
    // settings come first. Members are destroyed in reverse, so the host goes before the fake
    // server its account talks to, and both go before the settings.
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(std::filesystem::path());
    ToastCenter toasts;
    std::unique_ptr<NavigationModel> navigation = std::make_unique<NavigationModel>(*settings);
    // Null unless the test asks for Microsoft 365. Only then is there a server to answer the
    // account's requests.
    std::unique_ptr<FakeMicrosoft365> fake;
    std::unique_ptr<ArchiveHost> host;
    int mainWindowShown = 0;

    // Builds the services first, then the host that takes them over, then opens the archive and
    // signs in, waiting for each to finish. A test therefore starts from a host at rest. The
    // archive is used here only for its root and is not kept, so it must stay alive in the test.
    explicit PaneSetup(const FixtureArchive* archive = nullptr, M365 m365 = M365::notSetUp,
                   std::shared_ptr<ModelKeyStore> keys = std::make_shared<MemoryModelKeyStore>()) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        // An empty optional means no refusal, so every location is accepted, temporary folders
        // included. The find-names job gets the same function below, so the host and the job agree
        // about the archive.
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        ArchiveHost::Services services;
        services.defaults = settings;
        NamesModel::Environment names = NamesModel::Environment::standard();
        names.ownerName = [] { return std::string("Sam Owner"); };
        // Whatever place is asked for, a silent one with the same id is made and the context is
        // ignored. Runs started in these tests therefore never ask the real places for names.
        names.makeSource = [](ContactSourceID id, const FindNamesJob::SourceContext&) -> std::shared_ptr<enrichment::ContactSource> {
            return std::make_shared<testing::SilentPlace>(id);
        };
        names.job.refusal = environment.refusal;
        names.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
        services.names = std::make_unique<NamesModel>(0, std::move(names));
        // With notSetUp, services.m365 stays null. That is the state in which both Microsoft 365
        // places read "Sign-in is not set up in this build." Signed out still needs the account
        // and the fake server, only without the sign-in further down.
        if (m365 != M365::notSetUp) {
            fake = std::make_unique<FakeMicrosoft365>();
            auto transport = std::make_shared<enrichment::CurlTransport>(30.0);
            M365Account::Parts parts;
            // The presenter plays the part of the browser in the sign-in. It shares one transport
            // with the account, so both reach the fake server through the same object.
            parts.presenter = std::make_shared<testsupport::FollowingPresenter>(transport);
            // The account's secrets go to a store in memory, so a sign-in here leaves nothing in
            // the keyring of the person running the tests.
            parts.keyring = std::make_shared<keychain::MemorySecretStore>();
            parts.transport = transport;
            parts.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
            parts.endpoints = fake->endpoints();
            services.m365 = std::make_unique<M365Account>(FakeMicrosoft365::clientID, FakeMicrosoft365::tenant,
                                                          std::nullopt, std::move(parts));
        }
        services.modelKeys = std::move(keys);
        host = std::make_unique<ArchiveHost>(environment, std::move(services));
        // Opening goes on after configure() returns, so this waits until the state is no longer
        // opening. It does not check that the archive opened; a failure shows up in the
        // expectations of the test. Without an archive the host is never configured.
        if (archive != nullptr) {
            host->configure(archive->root(), false, {});
            waitFor([&] { return host->state().kind() != ArchiveHost::State::Kind::opening; });
        }
        // The wait relies on signIn() having marked the account as working before it returns;
        // otherwise the condition would hold at once. The check is an EXPECT because the ASSERT
        // macros return from the function and cannot be used in a constructor.
        if (m365 == M365::signedIn) {
            host->m365().signIn();
            waitFor([&] { return !host->m365().isWorking(); });
            EXPECT_TRUE(host->m365().isSignedIn());
        }
    }

    // The showMainWindow callback captures this setup, so the setup must stay where it is and
    // outlive every model or pane made with the result. Pass a ManualReadExecutor as work to hold
    // the reads until the test runs them.
    NamesSettingsModel::Environment environment(ReadExecutor* work = nullptr) {
        NamesSettingsModel::Environment made;
        made.work = work;
        made.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
        made.showMainWindow = [this] { ++mainWindowShown; };
        return made;
    }

    // Returns a model that has finished its first reads. It refers to the settings, host,
    // navigation and toasts of this setup, so declare it after the setup; it is then destroyed
    // first.
    std::unique_ptr<NamesSettingsModel> model(ReadExecutor* work = nullptr) {
        auto made = std::make_unique<NamesSettingsModel>(*settings, *host, navigation.get(), toasts, environment(work));
        settle(*made);
        return made;
    }

    // Waits for what the model reads when it is made: the key, the folder, the names.
    void settle(NamesSettingsModel& model) {
        waitFor([&] { return !model.isKeyBusy(); });
        // isContactsFolderReadable() has three answers: none yet, yes and no. Waiting for a value
        // accepts either yes or no. With no folder chosen there is nothing to wait for, and the
        // wait would not end by an answer.
        if (model.contactsFolder()) waitFor([&] { return model.isContactsFolderReadable().has_value(); });
        // Names load only for an open archive. In any other state the first half of the condition
        // is true at once, so setups without an archive do not wait here.
        waitFor([&] { return host->state().kind() != ArchiveHost::State::Kind::open || host->names().isLoaded(); });
        // Handles the events the finished reads have queued, so what they change is in place
        // before the test looks.
        testing::deliverPosted();
    }

    // The folder must exist, because canonical() throws for a missing path. The model keeps the
    // canonical form, so that is what is compared. Waiting for the folder first matters when
    // another was chosen before: the second wait could otherwise be met by the answer about the
    // old one.
    void chooseFolder(NamesSettingsModel& model, const std::filesystem::path& folder) {
        model.chooseContactsFolder(folder);
        waitFor([&] { return model.contactsFolder() == std::filesystem::canonical(folder); });
        waitFor([&] { return model.isContactsFolderReadable().has_value(); });
    }
};

// An archive with two addresses waiting and one rejected name.
struct WaitingArchive {
    FixtureArchive fixture;
    // The figures the tests rely on: 2 names wait, with confidence 0.95 and 0.5, and 1 is
    // rejected. A minimum of 0.85 lies between the two, so it leaves 1 waiting. The rejected name
    // counts only as rejected, not among those waiting.
    WaitingArchive() {
        fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"});
        fixture.addHandle({.address = "+14155550103", .normalized = "14155550103"});
        fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "text", .confidence = 0.95});
        fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "text", .confidence = 0.5});
        const auto rejected = fixture.addSuggestion({.normalizedValue = "14155550103", .displayName = "Cy Moss", .source = "text"});
        fixture.addSuggestionRejection(rejected);
    }
};

// The stored text of a status, for messages.
std::string describe(const SourceRowStatus& status) {
    // The status kind is used directly as an index, so these words must stay in the order of the
    // enumerators of SourceRowStatus::Kind, with one for each. A new kind needs a word in the same
    // position.
    static const char* kinds[] = {"ready", "attention", "problem", "unavailable", "off"};
    return std::string(kinds[static_cast<int>(status.kind())]) + " \"" + status.text().toStdString() + "\"";
}

// Each case gets its own setup, and its switches are written before the model is made. The
// statuses are then read from the model place by place, so a case shows how the stored switch, the
// account and the folder combine.
TEST(NamesSettingsModel, PlaceStatusesFollowTheSwitchesTheAccountAndTheFolder) {
    testsupport::TempDirectory home;
    const std::filesystem::path cards = home.path() / "Cards";
    std::filesystem::create_directories(cards);

    struct Expected {
        ContactSourceID source;
        SourceKind kind;
        QString text;
    };
    struct Case {
        const char* name;
        M365 m365;
        // Switches written to the store before the model is made. A key left out stays unwritten
        // and the default of the place applies: "signed out, mail on" does not name m365Contacts,
        // and that place is expected to be off.
        std::map<std::string, bool> switches;
        // "" none, "readable", "missing".
        std::string folder;
        // Only the places listed are checked, so a case can name just those its setup affects.
        std::vector<Expected> expected;
    };
    const QString notSetUp = QStringLiteral("Sign-in is not set up in this build.");
    // The texts show the canonical folder in the form shownPath() gives it. The folder has to
    // exist by this line, since canonical() throws for a missing one.
    const QString cardsText = NamesSettingsModel::shownPath(std::filesystem::canonical(cards));
    const std::vector<Case> cases = {
        {"an empty store",
         M365::notSetUp,
         {},
         "",
         {{ContactSourceID::addressBook, SourceKind::ready, QStringLiteral("Ready. Reads the contacts from your last import.")},
          {ContactSourceID::macContacts, SourceKind::attention, QStringLiteral("Choose the folder that holds your vCard files.")},
          {ContactSourceID::vCard, SourceKind::ready, QStringLiteral("Ready. Reads the cards stored in the archive.")},
          {ContactSourceID::messageText, SourceKind::ready, QStringLiteral("Ready. Reads the messages on this computer.")},
          {ContactSourceID::m365Mail, SourceKind::unavailable, notSetUp},
          {ContactSourceID::m365Contacts, SourceKind::unavailable, notSetUp},
          {ContactSourceID::llm, SourceKind::unavailable, QStringLiteral("Fill in the address and model name to use it.")}}},
        {"everything switched off, Microsoft 365 not set up",
         M365::notSetUp,
         {{"enrichment.source.addressbook", false}, {"enrichment.source.macos", false}, {"enrichment.source.vcard", false},
          {"enrichment.source.text", false}, {"enrichment.source.m365Mail", true}, {"enrichment.source.m365Contacts", true}},
         "readable",
         {{ContactSourceID::addressBook, SourceKind::off, {}},
          {ContactSourceID::macContacts, SourceKind::off, {}},
          {ContactSourceID::vCard, SourceKind::off, {}},
          {ContactSourceID::messageText, SourceKind::off, {}},
          {ContactSourceID::m365Mail, SourceKind::unavailable, notSetUp},
          {ContactSourceID::m365Contacts, SourceKind::unavailable, notSetUp}}},
        {"signed out, mail on",
         M365::signedOut,
         {{"enrichment.source.m365Mail", true}},
         "readable",
         {{ContactSourceID::macContacts, SourceKind::ready, QStringLiteral("Ready. Reads the cards in ") + cardsText + "."},
          {ContactSourceID::m365Mail, SourceKind::attention, QStringLiteral("Sign in above to use it.")},
          {ContactSourceID::m365Contacts, SourceKind::off, {}}}},
        {"signed in, both on, the folder gone",
         M365::signedIn,
         {{"enrichment.source.m365Mail", true}, {"enrichment.source.m365Contacts", true}},
         "missing",
         {{ContactSourceID::macContacts, SourceKind::problem, cardsText + QStringLiteral(" cannot be read, so the folder is skipped.")},
          {ContactSourceID::m365Mail, SourceKind::ready, QStringLiteral("Ready. Uses the account above.")},
          {ContactSourceID::m365Contacts, SourceKind::ready, QStringLiteral("Ready. Uses the account above.")}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A case that takes the folder away would leave none for a case after it. When the folder
        // is still there this call does nothing.
        std::filesystem::create_directories(cards);
        PaneSetup setup(nullptr, test.m365);
        for (const auto& [key, on] : test.switches) setup.settings->set(key, on);
        auto model = setup.model();
        // The "missing" case also starts by choosing a folder that exists, because a missing one
        // has no canonical path. It is removed only after the model has found it readable.
        if (!test.folder.empty()) setup.chooseFolder(*model, cards);
        if (test.folder == "missing") {
            std::filesystem::remove_all(cards);
            model->refresh();
            // An optional without a value does not equal false, so this waits for a real no and is
            // not met while the new read is still under way.
            waitFor([&] { return model->isContactsFolderReadable() == false; });
        }
        for (const Expected& expected : test.expected) {
            const SourceRowStatus status = model->status(expected.source);
            // Kind and text are checked in one expectation, so a failure prints the place with
            // both parts of the status it really had.
            EXPECT_TRUE(status.kind() == expected.kind && status.text() == expected.text)
                << expected.source << ": " << describe(status);
        }
        // A place that cannot be used shows off and keeps its stored value when operated.
        if (test.m365 == M365::notSetUp) {
            EXPECT_FALSE(model->showsSourceOn(ContactSourceID::m365Mail));
            model->setSourceOn(ContactSourceID::m365Mail, false);
            // The value after the refused change is the one from before it. In the first case
            // nothing was stored, so there is still no value. In the second, true was stored, and
            // it stays true although false was asked for.
            EXPECT_EQ(setup.settings->value("enrichment.source.m365Mail"),
                      test.switches.count("enrichment.source.m365Mail") ? std::optional<nlohmann::json>(true) : std::nullopt);
        }
    }
    EXPECT_EQ(SourceRowStatus::off().shown(), QStringLiteral("Off"));
    // Two statuses with the same text but different kinds must differ, or a change from ready to
    // attention could pass unnoticed.
    EXPECT_NE(SourceRowStatus::ready(QStringLiteral("x")), SourceRowStatus::attention(QStringLiteral("x")));
}

TEST(NamesSettingsModel, AnEmptyStoreShowsTheDefaultsAndStaysEmpty) {
    PaneSetup setup;
    auto model = setup.model();
    EXPECT_TRUE(model->isEnabled());
    EXPECT_FALSE(model->runsAfterImport());
    EXPECT_FALSE(model->appliesExact());
    EXPECT_EQ(model->minimumConfidence(), 0);
    EXPECT_EQ(model->region(), "");
    // By default a place is on exactly when it does not use the network, so nothing is sent
    // anywhere before the owner switches such a place on. A new place is covered here without a
    // change to the test.
    for (const ContactSourceID source : enrichment::allContactSourceIDs()) {
        EXPECT_EQ(model->showsSourceOn(source), !enrichment::usesNetwork(source)) << source;
    }
    // Reading a default must not write it. A stored copy would fix the value for this owner even
    // if the default changed later.
    for (const char* key : {"enrichment.enabled", "enrichment.runAfterImport", "enrichment.source.llm", "enrichment.region"}) {
        EXPECT_FALSE(setup.settings->hasOwnValue(key)) << key;
    }
}

// Finding needs an open archive, name finding switched on and no run under way. Reviewing and
// forgetting need the open archive and something waiting or rejected; the switch and a run make no
// difference to them.
TEST(NamesSettingsModel, TheThreeButtonsFollowTheArchiveTheRunAndTheRejections) {
    WaitingArchive archive;
    struct Case {
        const char* name;
        bool archiveOpen;
        bool enabled;
        bool running;
        bool findNow;
        bool review;
        bool forget;
    };
    const Case cases[] = {
        {"no archive", false, true, false, false, false, false},
        {"open", true, true, false, true, true, true},
        {"name finding off", true, false, false, false, true, true},
        {"a pass running", true, true, true, false, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A null archive leaves the host unconfigured, which is the "no archive" case. The other
        // cases open the same fixture, which works because none of them forgets or accepts a name.
        PaneSetup setup(test.archiveOpen ? &archive.fixture : nullptr);
        setup.settings->set("enrichment.enabled", test.enabled);
        auto model = setup.model();
        if (test.running) {
            EnrichmentPlan plan = EnrichmentPlan::make(*setup.settings, false, false, std::nullopt, true, icu::Locale::getUS());
            setup.host->names().findNames(*setup.host, plan, nullptr);
            // An ASSERT, because the case means nothing unless the run is still going:
            // canFindNamesNow() would be true for a run that had already ended.
            ASSERT_TRUE(setup.host->names().run().isRunning());
        }
        EXPECT_EQ(model->canFindNamesNow(), test.findNow);
        EXPECT_EQ(model->canReviewSuggestions(), test.review);
        EXPECT_EQ(model->canForgetRejected(), test.forget);
        if (test.running) {
            // Stopping still counts as running.
            setup.host->names().stopFinding();
            EXPECT_FALSE(model->canFindNamesNow());
            // Stopping is a request and the run ends some time later. Only when it has ended does
            // the button come back, without the model being made again.
            waitFor([&] { return !setup.host->names().run().isRunning(); });
            EXPECT_TRUE(model->canFindNamesNow());
        }
    }
}

TEST(NamesSettingsModel, CountsReadAsNumbersAndTheFilterFollowsTheChoiceAtOnce) {
    // Zero is a word, one takes the singular, and larger counts are grouped in thousands: 1234
    // reads "1,234 numbers".
    EXPECT_EQ(NamesSettingsModel::numbersText(0), QStringLiteral("None"));
    EXPECT_EQ(NamesSettingsModel::numbersText(1), QStringLiteral("1 number"));
    EXPECT_EQ(NamesSettingsModel::numbersText(1234), QStringLiteral("1,234 numbers"));

    WaitingArchive archive;
    PaneSetup setup(&archive.fixture);
    auto model = setup.model();
    EXPECT_EQ(model->waitingText(), QStringLiteral("2 numbers"));
    EXPECT_EQ(model->rejectedText(), QStringLiteral("1 number"));
    // The count is read on the next line with no wait, so it must follow the filter within this
    // call. Of the confidences 0.95 and 0.5, only 0.95 reaches 0.85, so "2 numbers" becomes "1
    // number".
    model->setMinimumConfidence(0.85);
    EXPECT_EQ(model->waitingText(), QStringLiteral("1 number"));

    model->forgetRejected();
    // Forgetting finishes after the call returns, and the toast reports how it went. The wait also
    // makes sure that there is a toast to read on the next lines.
    waitFor([&] { return setup.toasts.current().has_value(); });
    EXPECT_EQ(setup.toasts.current()->text, QStringLiteral("Rejected names forgotten. Find Names may suggest them again."));
    EXPECT_EQ(setup.toasts.current()->kind, Toast::Kind::success);
    // The count has a wait of its own, because the toast may arrive before the names have been
    // read again. With nothing rejected any more, the button must be disabled.
    waitFor([&] { return model->rejectedText() == QStringLiteral("None"); });
    EXPECT_FALSE(model->canForgetRejected());
}

TEST(NamesSettingsModel, OpeningTheSheetSetsTheNavigationAndBringsTheMainWindowForward) {
    WaitingArchive archive;
    PaneSetup setup(&archive.fixture);
    auto model = setup.model();
    // Leaves a focus key behind as an earlier opening for one number would. Opening from Settings
    // must clear it, or the sheet would go to that number.
    setup.navigation->setNamesSheetFocusKey(std::string("14155550101"));
    model->openNamesSheet(true);
    EXPECT_TRUE(setup.navigation->isNamesSheetShown());
    EXPECT_TRUE(setup.navigation->namesSheetOpensFinding());
    EXPECT_EQ(setup.navigation->namesSheetFocusKey(), std::nullopt);
    EXPECT_EQ(setup.mainWindowShown, 1);
    // The sheet is hidden again so that the second opening has to show it. Without this the next
    // check would pass even if openNamesSheet(false) did nothing.
    setup.navigation->setNamesSheetShown(false);
    model->openNamesSheet(false);
    EXPECT_TRUE(setup.navigation->isNamesSheetShown());
    EXPECT_FALSE(setup.navigation->namesSheetOpensFinding());
    EXPECT_EQ(setup.mainWindowShown, 2);
}

// Each row writes an address and a model name as typed and checks the status, note, test button
// and switch that follow. No connection is tried, so the statuses rest on the configuration alone.
TEST(NamesSettingsModel, LanguageModelStatusAndNoteFollowTheAddressAndModelName) {
    struct Case {
        const char* url;
        const char* model;
        bool on;
        SourceKind kind;
        const char* status;
        const char* note;  // null: none
        // Whether the connection can be tested depends on the address and the model name, not on
        // the switch: the row that is off still allows a test.
        bool canTest;
    };
    const char* fillIn = "Fill in the address and model name to use it.";
    // Spaces and tabs around a value are dropped, so a name of only spaces counts as missing. A
    // missing name is pointed out only when there is an address. Loopback and private addresses
    // get no note. A public IP address gets a firm "leave your network"; a host name, even a short
    // one such as modelbox, gets "may". The IPv6 host is shown without its brackets.
    const Case cases[] = {
        {"", "", true, SourceKind::unavailable, fillIn, nullptr, false},
        {"http://localhost:8000/v1", "", true, SourceKind::unavailable, fillIn, "Add the model name to use this endpoint.", false},
        {"", "llama", true, SourceKind::unavailable, fillIn, nullptr, false},
        {"localhost:8000/v1", "llama", true, SourceKind::unavailable, fillIn, "The address must start with http:// or https://.", false},
        {"ftp://models.example.com/v1", "llama", true, SourceKind::unavailable, fillIn,
         "The address must start with http:// or https://.", false},
        {"http://localhost:8000/v1", " \t ", true, SourceKind::unavailable, fillIn, "Add the model name to use this endpoint.", false},
        {"http://localhost:8000/v1", "llama", false, SourceKind::off, "", nullptr, true},
        {"\thttp://localhost:8000/v1 ", "llama", true, SourceKind::ready, "Ready. Asks localhost.", nullptr, true},
        {"http://192.168.1.20:8000/v1", "llama", true, SourceKind::ready, "Ready. Asks 192.168.1.20.", nullptr, true},
        {"https://models.example.com/v1", "llama", true, SourceKind::ready, "Ready. Asks models.example.com.",
         "models.example.com may be outside this computer and your local network. Messages sent to it may leave your "
         "network.", true},
        {"https://203.0.113.9/v1", "llama", true, SourceKind::ready, "Ready. Asks 203.0.113.9.",
         "203.0.113.9 is not on this computer or your local network. Messages sent to it leave your network.", true},
        {"http://modelbox:8080/v1", "llama", true, SourceKind::ready, "Ready. Asks modelbox.",
         "modelbox may be outside this computer and your local network. Messages sent to it may leave your network.",
         true},
        {"http://127.0.0.2:8080/v1", "llama", true, SourceKind::ready, "Ready. Asks 127.0.0.2.", nullptr, true},
        {"http://[::1]:8080/v1", "llama", true, SourceKind::ready, "Ready. Asks ::1.", nullptr, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.url) + " | " + test.model);
        PaneSetup setup;
        // Writes the raw text straight to the store and not through the setters of the model, so
        // the rows also cover values with stray spaces that are already stored.
        setup.settings->set(Settings::kLLMURLKey, test.url);
        setup.settings->set(Settings::kLLMModelKey, test.model);
        setup.settings->set("enrichment.source.llm", test.on);
        auto model = setup.model();
        const SourceRowStatus status = model->status(ContactSourceID::llm);
        EXPECT_EQ(status.kind(), test.kind) << describe(status);
        EXPECT_EQ(status.text(), QString::fromUtf8(test.status));
        EXPECT_EQ(model->llmNote(), test.note ? std::optional<QString>(QString::fromUtf8(test.note)) : std::nullopt);
        EXPECT_EQ(model->canTestConnection(), test.canTest);
        // A place is shown on only if it is stored as on and its configuration can be used. The
        // first row stores true without an address and still shows off.
        EXPECT_EQ(model->showsSourceOn(ContactSourceID::llm), test.on && test.canTest);
    }
}

// A model endpoint on loopback that knows one model and one key.
struct ModelEndpoint {
    LoopbackHTTPServer server;
    // A request without an authorization header is accepted; one with any key other than right-key
    // gets a 401. Tests without a key can therefore connect, while a wrong key is refused. The
    // list names only "llama".
    ModelEndpoint() {
        server.answerWith("GET", "/v1/models", [](const testsupport::LoopbackRequest& request) {
            const auto authorization = request.headers.find("authorization");
            if (authorization != request.headers.end() && authorization->second != "Bearer right-key") {
                return LoopbackAnswer::json(401, R"({"error":{"message":"Incorrect API key provided"}})");
            }
            return LoopbackAnswer::json(200, R"({"object":"list","data":[{"id":"llama","object":"model"}]})");
        });
    }
    // Ends in /v1, like the addresses the owner types. The client adds /models to it, which gives
    // the path answered above.
    std::string url() const { return server.baseURL() + "/v1"; }
};

// Writes the three settings without going through a model. Called after a model or pane has been
// made, it also checks that they follow changes to the store made elsewhere.
void pointAt(PaneSetup& setup, const std::string& url, const std::string& model, bool on = true) {
    setup.settings->set(Settings::kLLMURLKey, url);
    setup.settings->set(Settings::kLLMModelKey, model);
    setup.settings->set("enrichment.source.llm", on);
}

TEST(NamesSettingsModel, TestConnectionAsksTheLoopbackEndpointWithTheSavedKey) {
    ModelEndpoint endpoint;
    {
        PaneSetup setup(nullptr, M365::notSetUp, std::make_shared<MemoryModelKeyStore>("right-key"));
        pointAt(setup, endpoint.url(), "llama");
        auto model = setup.model();
        model->testConnection();
        // The state changes within the call, before any answer, and the button is disabled for as
        // long as it lasts. That keeps a second test from starting beside the first.
        EXPECT_EQ(model->connection(), ConnectionState::testing());
        EXPECT_FALSE(model->canTestConnection());
        waitFor([&] { return model->connection().kind() == ConnectionState::Kind::done; });
        EXPECT_EQ(model->connection().result()->message(), "Connected. The model is available.");
        EXPECT_EQ(model->status(ContactSourceID::llm), SourceRowStatus::ready(QStringLiteral("Ready. Asks 127.0.0.1.")));
        // The endpoint also accepts requests without a key, so a good result does not prove that
        // the key was sent. The header of the last request does.
        EXPECT_EQ(endpoint.server.requests().back().headers.at("authorization"), "Bearer right-key");
    }
    PaneSetup setup(nullptr, M365::notSetUp, std::make_shared<MemoryModelKeyStore>("wrong-key"));
    pointAt(setup, endpoint.url(), "llama");
    auto model = setup.model();
    model->testConnection();
    waitFor([&] { return model->connection().kind() == ConnectionState::Kind::done; });
    const QString refused = QStringLiteral("The endpoint refused the key (HTTP 401). Check the API key.");
    EXPECT_EQ(QString::fromStdString(model->connection().result()->message()), refused);
    // A failed test becomes the status of the place, with the same message, so the row does not go
    // on saying Ready beside a refused key.
    EXPECT_EQ(model->status(ContactSourceID::llm), SourceRowStatus::problem(refused));
    // Switched off, the place shows Off whatever the test gave.
    setup.settings->set("enrichment.source.llm", false);
    EXPECT_EQ(model->status(ContactSourceID::llm), SourceRowStatus::off());
    // Any edit of the address or model name clears the result and the problem.
    setup.settings->set("enrichment.source.llm", true);
    // The added space does not change the name that is used, yet the result is still cleared. With
    // the result gone, the status rests on the configuration alone again and reads Ready.
    model->setLLMModel(QStringLiteral("llama "));
    EXPECT_EQ(model->connection(), ConnectionState::idle());
    EXPECT_EQ(model->status(ContactSourceID::llm), SourceRowStatus::ready(QStringLiteral("Ready. Asks 127.0.0.1.")));
}

TEST(NamesSettingsModel, AResultIsKeptOnlyForTheConfigurationItTested) {
    ModelEndpoint endpoint;
    ModelEndpoint other;
    struct Case {
        const char* name;
        // Done between the start of the test and its answer.
        std::function<void(NamesSettingsModel&)> meanwhile;
        // Whether the answer is kept as the result. A dropped answer must leave the state idle and
        // not testing, or the test button would stay disabled.
        bool kept;
    };
    // An answer is judged by comparing the configuration it tested with the one in use when it
    // arrives. An address changed and changed back is the same configuration, so that answer is
    // kept.
    const Case cases[] = {
        {"nothing changed", [](NamesSettingsModel&) {}, true},
        {"the address edited", [&](NamesSettingsModel& model) { model.setLLMURL(QString::fromStdString(other.url())); }, false},
        {"the model name edited", [](NamesSettingsModel& model) { model.setLLMModel(QStringLiteral("mistral")); }, false},
        {"edited and edited back",
         [&](NamesSettingsModel& model) {
             model.setLLMURL(QString::fromStdString(other.url()));
             model.setLLMURL(QString::fromStdString(endpoint.url()));
         },
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        PaneSetup setup;
        pointAt(setup, endpoint.url(), "llama");
        // Holds the connection test so that the edit falls between its start and its answer.
        // Loading the key does not pass through this executor: model() settles without anything
        // being run, and the test is the single item pending below.
        ManualReadExecutor work;
        auto model = setup.model(&work);
        model->testConnection();
        ASSERT_EQ(work.pendingCount(), 1u);
        test.meanwhile(*model);
        // Running the work gets the answer from the endpoint, but the answer reaches the model
        // only as a posted event. Both steps are needed before the state is checked.
        work.runAll();
        testing::deliverPosted();
        if (test.kept) {
            EXPECT_EQ(model->connection(), ConnectionState::done(enrichment::LLMConnectionCheck::Result::ready()));
        } else {
            EXPECT_EQ(model->connection(), ConnectionState::idle());
        }
    }

    // A key saved meanwhile makes the answer stale too; and an older test never lands after a
    // newer one.
    PaneSetup setup;
    pointAt(setup, endpoint.url(), "llama");
    ManualReadExecutor work;
    auto model = setup.model(&work);
    model->testConnection();
    // The address and model name stay the same here and only the key changes, so this shows that
    // the key is part of what is compared. Saving finishes while the test is still held.
    model->saveKey(QStringLiteral("right-key"));
    waitFor([&] { return !model->isKeyBusy(); });
    work.runAll();
    testing::deliverPosted();
    EXPECT_EQ(model->connection(), ConnectionState::idle());

    // The first of two tests. The edits after it end the testing state and bring back the same
    // model name, so the second test may start while the first is still pending and both are for
    // the same configuration.
    model->testConnection();
    model->setLLMModel(QStringLiteral("mistral"));
    model->setLLMModel(QStringLiteral("llama"));
    model->testConnection();
    ASSERT_EQ(work.pendingCount(), 2u);
    // Runs the newer test first, so its answer is the one shown while the older is still waiting.
    work.runLast();
    testing::deliverPosted();
    EXPECT_EQ(model->connection().kind(), ConnectionState::Kind::done);
    // Changing the address and back clears the result without changing the configuration. The
    // older answer then arrives with a matching configuration and an empty state, so only its age
    // can keep it out, and the state must stay idle.
    setup.settings->set(Settings::kLLMURLKey, other.url());
    setup.settings->set(Settings::kLLMURLKey, endpoint.url());
    work.runAll();
    testing::deliverPosted();
    EXPECT_EQ(model->connection(), ConnectionState::idle());
}

TEST(NamesSettingsModel, ClearingTheEndpointSwitchesThePlaceOffAndNeverBackOn) {
    PaneSetup setup;
    pointAt(setup, "http://localhost:8000/v1", "llama");
    auto model = setup.model();
    // An empty address makes the place unusable, and the model stores false for its switch. Were
    // it left on, typing an address later would start sending messages there without the owner
    // switching the place on.
    model->setLLMURL(QString());
    EXPECT_EQ(setup.settings->value("enrichment.source.llm"), std::optional<nlohmann::json>(false));
    model->setLLMURL(QStringLiteral("http://localhost:8000/v1"));
    EXPECT_FALSE(model->isSourceOn(ContactSourceID::llm));
    // The configuration is complete again, so the status is plain Off and no longer asks for an
    // address and model name.
    EXPECT_EQ(model->status(ContactSourceID::llm), SourceRowStatus::off());
}

TEST(NamesSettingsModel, KeySavesClearsAndTheirFailures) {
    {
        PaneSetup setup(nullptr, M365::notSetUp, std::make_shared<RefusingKeyStore>());
        pointAt(setup, "http://localhost:8000/v1", "llama");
        auto model = setup.model();
        int saved = 0;
        // keySaved is what tells the pane to empty its key field, so counting it shows whether the
        // typed key would be lost.
        QObject::connect(model.get(), &NamesSettingsModel::keySaved, [&] { ++saved; });
        model->saveKey(QStringLiteral("sk-new"));
        waitFor([&] { return !model->isKeyBusy(); });
        const QString description = QString::fromUtf8(keychain::KeychainError(keychain::KeychainError::interactionNotAllowed).what());
        EXPECT_EQ(model->keyError(), QStringLiteral("The keyring did not save the key (") + description + QStringLiteral(")."));
        EXPECT_EQ(saved, 0);  // the typed key stays for another try
        EXPECT_FALSE(model->hasKey());
        model->clearKey();
        waitFor([&] { return !model->isKeyBusy(); });
        // The message of the failed removal takes the place of the one about the save, so the
        // owner reads about the last thing tried.
        EXPECT_EQ(model->keyError(), QStringLiteral("The keyring did not remove the key (") + description + QStringLiteral(")."));
    }
    PaneSetup setup;
    auto model = setup.model();
    int saved = 0;
    QObject::connect(model.get(), &NamesSettingsModel::keySaved, [&] { ++saved; });
    // The button refuses text that is only spaces, tabs or line breaks. saveKey() itself accepts
    // it, as the next step shows.
    EXPECT_FALSE(NamesSettingsModel::canSaveKey(QStringLiteral(" \t\n")));
    EXPECT_TRUE(NamesSettingsModel::canSaveKey(QStringLiteral(" k ")));
    // Spaces are a removal: accepted, and still no key.
    model->saveKey(QStringLiteral("   "));
    waitFor([&] { return !model->isKeyBusy(); });
    EXPECT_EQ(saved, 1);
    EXPECT_FALSE(model->hasKey());
    // The spaces around the key are not part of it: the key revealed below has none. A key pasted
    // with a stray space therefore still works.
    model->saveKey(QStringLiteral(" sk-1234567890 "));
    waitFor([&] { return !model->isKeyBusy(); });
    EXPECT_TRUE(model->hasKey());
    EXPECT_EQ(model->keyError(), std::nullopt);
    model->showKey();
    // Showing the key reads it back from the store, so it arrives after the call. Hiding needs no
    // read and takes effect at once.
    waitFor([&] { return model->revealedKey().has_value(); });
    EXPECT_EQ(model->revealedKey(), QStringLiteral("sk-1234567890"));
    model->hideKey();
    EXPECT_EQ(model->revealedKey(), std::nullopt);
    // The key is revealed again so that clearing has something to take off the screen. A removed
    // key must not stay readable there.
    model->showKey();
    waitFor([&] { return model->revealedKey().has_value(); });
    model->clearKey();
    waitFor([&] { return !model->isKeyBusy(); });
    EXPECT_FALSE(model->hasKey());
    EXPECT_EQ(model->revealedKey(), std::nullopt);
}

// The codes tell the two orders apart: Argentina, Australia, Austria is AR, AU, AT, while sorting
// by code would put AT before AU.
TEST(NamesSettingsPane, RegionsFollowTheirEnglishNames) {
    const auto& regions = NamesSettingsPane::regions();
    const auto at = [&](const char* code) { return std::find(regions.begin(), regions.end(), code) - regions.begin(); };
    // find() gives the end for a missing code, so at() would return size(), and the later
    // comparisons with "AT" would hold for a list without it. This check rules that out.
    ASSERT_LT(at("AT"), static_cast<long>(regions.size()));
    EXPECT_LT(at("AR"), at("AU"));
    EXPECT_LT(at("AU"), at("AT"));
}

// ——— The pane on screen ———

std::vector<QString> paneShownTexts(QWidget& pane) {
    std::vector<QString> texts;
    for (QLabel* label : pane.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&pane)) texts.push_back(label->text());
    }
    for (QAbstractButton* button : pane.findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(&pane)) texts.push_back(button->text());
    }
    for (QComboBox* box : pane.findChildren<QComboBox*>()) {
        for (int index = 0; index < box->count(); ++index) texts.push_back(box->itemText(index));
    }
    return texts;
}

// A chooser that answers with a folder the test names, and keeps what it was asked.
class AnsweringChooser final : public FolderChooser {
public:
    // What the dialog will answer. Empty stands for a dialog closed without a choice. Requests are
    // kept in the order they came, so a test can check what each dialog was asked to show.
    std::optional<std::filesystem::path> answer;
    std::vector<Request> asked;
    std::optional<std::filesystem::path> chooseFolder(QWidget*, const Request& request) override {
        asked.push_back(request);
        return answer;
    }
};

// The whole height of the pane's scrolled body at `width`.
QSize fullSize(NamesSettingsPane& pane, int width) {
    // The width is set first because wrapped labels need more height when they are narrow.
    // Activating the layout applies it now and not at the next event.
    pane.resize(width, 800);
    QWidget* body = pane.findChild<QScrollArea*>()->widget();
    body->layout()->activate();
    // heightForWidth() is not positive when the content has no height that depends on the width.
    // The size hint gives the height then.
    return {width, body->heightForWidth(width) > 0 ? body->heightForWidth(width) : body->sizeHint().height()};
}

// Looks for each word anywhere in a text, so a Mac word inside a longer sentence is found too. It
// covers only what the pane shows in its present state, which is why it runs for every shot.
void expectNoMacWords(NamesSettingsPane& pane) {
    for (const QString& text : paneShownTexts(pane)) {
        for (const QString& word : macOnlyWords()) EXPECT_FALSE(text.contains(word)) << text.toStdString();
    }
}

TEST(NamesSettingsPane, RendersEachStateLightAndDark) {
    testsupport::TempDirectory home;
    const std::filesystem::path cards = home.path() / "Cards";
    std::filesystem::create_directories(cards);
    ModelEndpoint endpoint;
    WaitingArchive archive;
    AnsweringChooser chooser;
    chooser.answer = cards;

    struct Shot {
        const char* name;
        const FixtureArchive* archive;
        M365 m365;
        // Brings a settled pane into the state to be drawn. It may be empty, as for "empty-store",
        // and is then skipped.
        std::function<void(PaneSetup&, NamesSettingsPane&)> arrange;
    };
    // Goes through the real button, so the folder comes from the chooser above. The pane starts
    // without a folder, so the first value of isContactsFolderReadable() belongs to this choice.
    const auto choose = [](PaneSetup& setup, NamesSettingsPane& pane) {
        pane.chooseFolderButton()->click();
        waitFor([&] { return pane.model().isContactsFolderReadable().has_value(); });
        (void)setup;
    };
    const auto test = [](NamesSettingsPane& pane) {
        pane.testConnectionButton()->click();
        waitFor([&] { return pane.model().connection().kind() == ConnectionState::Kind::done; });
    };
    const std::vector<Shot> shots = {
        {"empty-store", nullptr, M365::notSetUp, {}},
        {"off", &archive.fixture, M365::notSetUp,
         [](PaneSetup&, NamesSettingsPane& pane) { pane.enabledSwitch()->click(); }},
        {"signed-out", &archive.fixture, M365::signedOut,
         [](PaneSetup& setup, NamesSettingsPane&) { setup.settings->set("enrichment.source.m365Mail", true); }},
        {"signed-in", &archive.fixture, M365::signedIn,
         [](PaneSetup& setup, NamesSettingsPane&) { setup.settings->set("enrichment.source.m365Contacts", true); }},
        {"folder-readable", &archive.fixture, M365::notSetUp, choose},
        {"folder-missing", &archive.fixture, M365::notSetUp,
         [&](PaneSetup& setup, NamesSettingsPane& pane) {
             choose(setup, pane);
             std::filesystem::remove_all(cards);
             pane.model().refresh();
             waitFor([&] { return pane.model().isContactsFolderReadable() == false; });
         }},
        {"model-address-only", &archive.fixture, M365::notSetUp,
         [](PaneSetup&, NamesSettingsPane& pane) { pane.model().setLLMURL(QStringLiteral("https://models.example.com/v1")); }},
        {"model-here", &archive.fixture, M365::notSetUp,
         [](PaneSetup& setup, NamesSettingsPane&) { pointAt(setup, "http://127.0.0.1:8000/v1", "llama"); }},
        {"model-outside", &archive.fixture, M365::notSetUp,
         [](PaneSetup& setup, NamesSettingsPane&) { pointAt(setup, "https://models.example.com/v1", "llama"); }},
        {"model-ready", &archive.fixture, M365::notSetUp,
         [&](PaneSetup& setup, NamesSettingsPane& pane) {
             pointAt(setup, endpoint.url(), "llama");
             test(pane);
         }},
        {"model-refused", &archive.fixture, M365::notSetUp,
         [&](PaneSetup& setup, NamesSettingsPane& pane) {
             pointAt(setup, endpoint.url(), "llama");
             pane.model().saveKey(QStringLiteral("wrong-key"));
             // The key must be in place before the test starts. A request without a key is
             // accepted by the endpoint, and the picture would show a connected model and not a
             // refused one.
             waitFor([&] { return pane.model().hasKey(); });
             test(pane);
         }},
        {"model-key-revealed", &archive.fixture, M365::notSetUp,
         [&](PaneSetup& setup, NamesSettingsPane& pane) {
             pointAt(setup, endpoint.url(), "llama");
             pane.model().saveKey(QStringLiteral("sk-proj-0123456789abcdefghijklmnopqrstuvwxyz"));
             waitFor([&] { return pane.model().hasKey(); });
             pane.model().showKey();
             waitFor([&] { return pane.model().revealedKey().has_value(); });
         }},
        {"model-key-refused-by-keyring", &archive.fixture, M365::notSetUp,
         [&](PaneSetup& setup, NamesSettingsPane& pane) {
             pointAt(setup, endpoint.url(), "llama");
             pane.keyField()->setText(QStringLiteral("sk-typed"));
             pane.saveKeyButton()->click();
             // There is no saved key to wait for here: the store throws, and the message is the
             // sign that the attempt is over.
             waitFor([&] { return pane.model().keyError().has_value(); });
         }},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        std::filesystem::create_directories(cards);
        // The key store must exist before the pane, so it cannot be chosen in arrange and is
        // picked by the name of the shot. Renaming that shot means changing the name here as well.
        const bool refusing = std::string(shot.name) == "model-key-refused-by-keyring";
        PaneSetup setup(shot.archive, shot.m365,
                    refusing ? std::shared_ptr<ModelKeyStore>(std::make_shared<RefusingKeyStore>())
                             : std::make_shared<MemoryModelKeyStore>());
        NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
        setup.settle(pane.model());
        if (shot.arrange) shot.arrange(setup, pane);
        // Handles what arrange has left queued, so the picture shows the finished state and not
        // the one before it.
        testing::deliverPosted();
        // Holds in every state, also when the saved key is revealed: revealing shows the saved key
        // without unmasking what is typed in the field.
        EXPECT_EQ(pane.keyField()->echoMode(), QLineEdit::Password);
        expectNoMacWords(pane);
        testing::writeSnapshots(pane, fullSize(pane, 600), std::string("names-pane-") + shot.name);
    }

    // Confirming this dialog changes the rejected names in the archive that the shots share, so it
    // comes after all of them.
    PaneSetup setup(&archive.fixture);
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    setup.settle(pane.model());
    QMessageBox* dialog = pane.makeForgetDialog();
    EXPECT_EQ(dialog->text(), QStringLiteral("Forget the names you rejected?"));
    testing::writeSnapshots(*dialog, dialog->sizeHint().expandedTo(QSize(420, 160)), "names-pane-forget-dialog");
    // The button is found by its object name, which must stay the same. Clicking it works without
    // running the dialog, so nothing blocks the test.
    dialog->findChild<QPushButton*>(QStringLiteral("confirmAction"))->click();
    waitFor([&] { return pane.rejectedLabel()->text() == QStringLiteral("None"); });
    EXPECT_FALSE(pane.forgetButton()->isEnabled());
}

TEST(NamesSettingsPane, ControlsFollowTheModel) {
    WaitingArchive archive;
    AnsweringChooser chooser;
    PaneSetup setup(&archive.fixture, M365::signedOut);
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    setup.settle(pane.model());
    EXPECT_TRUE(pane.findNamesNowButton()->isEnabled());
    EXPECT_EQ(pane.waitingLabel()->text(), QStringLiteral("2 numbers"));
    EXPECT_TRUE(pane.signInButton()->isVisibleTo(&pane));
    // No address or model name is stored yet, so there is nothing to test and the switch of the
    // language model cannot be used. Both checks come before pointAt() fills them in.
    EXPECT_FALSE(pane.testConnectionButton()->isEnabled());
    EXPECT_FALSE(pane.row(ContactSourceID::llm)->toggle()->isEnabled());
    EXPECT_EQ(pane.row(ContactSourceID::macContacts)->titleLabel()->text(), linuxWording(QStringLiteral("Mac Contacts")));
    EXPECT_NE(pane.row(ContactSourceID::macContacts)->titleLabel()->text(), QStringLiteral("Mac Contacts"));

    // Off: the places and Find Names Now… are disabled; the switch itself stays usable.
    pane.enabledSwitch()->click();
    EXPECT_EQ(setup.settings->value("enrichment.enabled"), std::optional<nlohmann::json>(false));
    EXPECT_FALSE(pane.placesGroup()->isEnabled());
    EXPECT_FALSE(pane.findNamesNowButton()->isEnabled());
    EXPECT_FALSE(pane.runAfterImportSwitch()->isEnabled());
    EXPECT_TRUE(pane.enabledSwitch()->isEnabled());
    // Switches name finding on again, as the rest of the test expects the pane in its usual state.
    pane.enabledSwitch()->click();

    // Choosing "High confidence only" changes the filter and the count at once.
    pane.confidencePicker()->setCurrentIndex(2);
    // Qt sends activated only when the user picks an entry, not for setCurrentIndex(), so it is
    // sent by hand. Both lines are needed: the first changes what is shown, the second tells the
    // pane.
    emit pane.confidencePicker()->activated(2);
    EXPECT_EQ(pane.waitingLabel()->text(), QStringLiteral("1 number"));

    // The key field saves on Return and empties after a save.
    pointAt(setup, "http://localhost:8000/v1", "llama");
    // No events are delivered in between, so the button must follow the store as soon as the
    // settings are written.
    EXPECT_TRUE(pane.testConnectionButton()->isEnabled());
    pane.keyField()->setText(QStringLiteral("sk-1"));
    EXPECT_TRUE(pane.saveKeyButton()->isEnabled());
    // Stands for the Return key. The field is emptied only after a save that worked, which is why
    // the test waits for the key before looking at it.
    emit pane.keyField()->returnPressed();
    waitFor([&] { return pane.model().hasKey(); });
    EXPECT_TRUE(pane.keyField()->text().isEmpty());

    pane.reviewButton()->click();
    EXPECT_TRUE(setup.navigation->isNamesSheetShown());
    // Review opens the sheet on the names already found and does not start another search.
    EXPECT_FALSE(setup.navigation->namesSheetOpensFinding());
}

// Each place has one name: the same in the rows of Settings, the find-names panel's list of
// places and the sheet's suggestions.
TEST(NamesSettingsPane, EachPlaceHasOneNameOnEveryScreen) {
    // The order counts as well as the names: the plan gets its places in this order, and the list
    // of the panel is compared with it entry by entry.
    const std::vector<std::pair<ContactSourceID, QString>> names = {
        {ContactSourceID::addressBook, "Backup contacts"},
        {ContactSourceID::macContacts, "Contacts folder"},
        {ContactSourceID::m365Contacts, "Microsoft 365 contacts"},
        {ContactSourceID::vCard, "Contact card in a message"},
        {ContactSourceID::m365Mail, "Microsoft 365 mail"},
        {ContactSourceID::messageText, "Message text"},
        {ContactSourceID::llm, "Language model"},
    };
    AnsweringChooser chooser;
    PaneSetup setup;
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    EnrichmentPlan every;
    for (const auto& [source, name] : names) every.sources.push_back(source);
    every.llm = enrichment::LLMConfiguration("https://models.example.com/v1", "m", std::nullopt, 30);
    FindNamesPanel panel(*setup.host, every, {});
    // The first text of the panel comes before the places, so it is skipped, and as many entries
    // are taken as there are names.
    const QStringList listed = panel.startTexts().mid(1, static_cast<int>(names.size()));
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto& [source, name] = names[index];
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(pane.row(source)->titleLabel()->text(), name);
        // Checks the name a screen reader gives for the switch, which could otherwise differ from
        // the title beside it.
        EXPECT_EQ(pane.row(source)->toggle()->accessibleName(), name);
        // value() gives an empty string past the end, so a list that is too short fails this
        // comparison and does not stop the test program.
        EXPECT_EQ(listed.value(static_cast<int>(index)), name);
        EXPECT_EQ(NamesText::sourceLabel(source), name);
    }
}

// "What is sent where": the model receives the last messages of each conversation looked up, as
// the section above says; a model at a loopback address is this computer, where they stay.
TEST(NamesSettingsPane, WhatIsSentWhereSaysWhatTheModelReceivesAndWhereItIs) {
    AnsweringChooser chooser;
    PaneSetup setup;
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    const QString sent = "Up to the last 30 messages of each conversation looked up, and the model name";
    bool footerSaysSo = false;
    for (const QString& text : paneShownTexts(pane)) {
        footerSaysSo = footerSaysSo || text.contains("the last 30 messages of each conversation looked up");
    }
    EXPECT_TRUE(footerSaysSo);
    struct Case {
        std::string address;
        QString destination;
        QString sent;
    };
    const std::vector<Case> cases = {
        {"", "Your model's address", sent},
        {"http://127.0.0.1:8000/v1", "This computer", sent + ", to the model at 127.0.0.1"},
        {"http://localhost:11434/v1", "This computer", sent + ", to the model at localhost"},
        {"http://[::1]:8080/v1", "This computer", sent + ", to the model at ::1"},
        {"http://192.168.1.20:8000/v1", "Your model's address", sent},
        {"https://models.example.com/v1", "Your model's address", sent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // The place is left off, so the section must describe the address that is filled in
        // whether or not the model is used.
        pointAt(setup, c.address, "llama", false);
        testing::deliverPosted();
        EXPECT_EQ(pane.modelDestinationLabel()->text(), c.destination);
        EXPECT_EQ(pane.modelSentLabel()->text(), c.sent);
    }
}

// The wheel over the pane's two pickers, neither with the focus, scrolls the pane: the country
// and the confidence stay as they are and nothing is stored.
TEST(NamesSettingsPane, TheWheelOverAPickerWithoutTheFocusChangesNoSetting) {
    AnsweringChooser chooser;
    PaneSetup setup;
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    // Low enough that the content does not fit and the pane can scroll. The pane is then really
    // shown, so that its layout and scroll range exist before the wheel turns.
    pane.resize(600, 400);
    pane.show();
    testing::deliverPosted();
    auto* scroll = pane.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (QComboBox* picker : {pane.regionPicker(), pane.confidencePicker()}) {
        SCOPED_TRACE(picker->accessibleName().toStdString());
        // WheelFocus is made of several bits and shares some with StrongFocus, so a test for a
        // result other than zero would also reject StrongFocus. Comparing with the whole value
        // rejects only a picker that takes the focus from the wheel.
        EXPECT_NE(picker->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus);
        // Both directions are needed. From the first entry a picker can move only down, so turning
        // up alone would leave the index at 0 even if the picker took the wheel. The scroll bar
        // must move each time, which shows that the turn reached the pane.
        for (const bool down : {true, false}) {
            scroll->ensureWidgetVisible(picker);
            const int top = scroll->verticalScrollBar()->value();
            testing::turnWheel(*picker, down);
            EXPECT_NE(scroll->verticalScrollBar()->value(), top);
            EXPECT_EQ(picker->currentIndex(), 0);
        }
    }
    // The index alone could be right while a value was still written, so the store is checked for
    // both settings.
    EXPECT_FALSE(setup.settings->hasOwnValue(Settings::kRegionKey));
    EXPECT_FALSE(setup.settings->hasOwnValue(Settings::kMinimumConfidenceKey));
}

TEST(NamesSettingsPane, TheFolderDialogStartsAtTheContactsFolder) {
    WaitingArchive archive;
    AnsweringChooser chooser;
    PaneSetup setup(&archive.fixture);
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser, setup.environment());
    testsupport::TempDirectory scratch;
    const auto cards = scratch.path() / "Cards";
    std::filesystem::create_directories(cards);
    chooser.answer = cards;
    pane.chooseFolderButton()->click();
    // An ASSERT, because the next lines read the first request and there must be one. The chooser
    // answers within the click, so no wait is needed.
    ASSERT_EQ(chooser.asked.size(), 1u);
    EXPECT_EQ(chooser.asked[0].title, QStringLiteral("Choose the Contacts Folder"));
    // None chosen yet: the dialog opens at home.
    EXPECT_TRUE(chooser.asked[0].startFolder.empty());
    // Lets the first choice finish before the button is used again, so the second request can
    // start from the chosen folder.
    waitFor([&] { return pane.model().isContactsFolderReadable().has_value(); });
    // The second dialog is closed without a choice. It must open at the folder chosen before and
    // leave that folder in place.
    chooser.answer.reset();
    pane.chooseFolderButton()->click();
    ASSERT_EQ(chooser.asked.size(), 2u);
    EXPECT_EQ(chooser.asked[1].startFolder, cards);
    EXPECT_EQ(pane.model().contactsFolder(), cards);
}

// The contacts row's control sits small on its status line; coming back to the window reads the
// places again, so a folder taken away elsewhere shows as unreadable without reopening the pane.
TEST(NamesSettingsPane, ComingBackToTheWindowReadsThePlacesAgain) {
    WaitingArchive archive;
    AnsweringChooser chooser;
    PaneSetup setup(&archive.fixture);
    // The pane's reads run when the test says, so none is left over to land late.
    ManualReadExecutor work;
    NamesSettingsPane pane(*setup.settings, *setup.host, setup.navigation.get(), setup.toasts, chooser,
                           setup.environment(&work));
    // A finished read may queue another, so the work is run and its events delivered again on
    // every turn. The condition counts only when nothing is pending, so no read is left that could
    // change the answer afterwards.
    const auto settled = [&](const std::function<bool()>& condition) {
        waitFor([&] {
            work.runAll();
            testing::deliverPosted();
            return work.pendingCount() == 0 && condition();
        });
    };
    SourceRowView* row = pane.row(ContactSourceID::macContacts);
    ASSERT_NE(row->setup(), nullptr);
    // A plain button with the same text, used as the measure. Comparing with it and not with fixed
    // sizes keeps the check valid for other fonts and styles.
    QPushButton ordinary(QStringLiteral("Choose Folder\u2026"));
    EXPECT_LT(row->setup()->sizeHint().height(), ordinary.sizeHint().height());
    EXPECT_LT(row->setup()->sizeHint().width(), ordinary.sizeHint().width());

    testsupport::TempDirectory scratch;
    const auto cards = scratch.path() / "Cards";
    std::filesystem::create_directories(cards);
    pane.resize(700, 800);
    pane.show();
    QApplication::setActiveWindow(&pane);
    pane.model().chooseContactsFolder(cards);
    settled([&] { return row->statusLabel()->text().startsWith(QStringLiteral("Ready.")); });
    // Taken away elsewhere: nothing reads the folder again on its own.
    std::filesystem::remove_all(cards);
    // Runs any work that is still waiting. If the pane had asked for the folder again by itself,
    // that read would finish here and the next check would no longer find "Ready."
    settled([] { return true; });
    EXPECT_TRUE(row->statusLabel()->text().startsWith(QStringLiteral("Ready.")));
    // The owner comes back to the window.
    QEvent activation(QEvent::ActivationChange);
    QApplication::sendEvent(&pane, &activation);
    settled([&] { return row->statusLabel()->text().endsWith(QStringLiteral(" cannot be read, so the folder is skipped.")); });
}

}  // namespace
}  // namespace cobaltmere::app
