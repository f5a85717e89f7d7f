/*
 * Checks how stored settings, the sign-in state and the build's own entries become the plan for a
 * name search: which places run, which are held back with a reason, and what is listed as leaving
 * the computer. The plan tests send a map of settings through planOf, which fills a new
 * SettingsStore and calls EnrichmentPlan::make, so a case holds only the settings it names. The
 * settings tests call the static readers of EnrichmentSettings directly, on a store, a QVariantMap
 * or plain text. The last test joins the two: a folder read back from the store must also arrive
 * in the plan.
 */
#include "Names/EnrichmentSettings.h"

#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using Unavailable = EnrichmentPlan::Unavailable;
using Disclosure = EnrichmentPlan::Disclosure;

// A fixed locale keeps the expected country code 1 and the English region names independent of the
// machine that runs the tests.
const icu::Locale kUS("en", "US");

// The rows fill this by position, so the order of the members matters. Those with defaults at the
// end may be left out: a row that needs applyExact must also write hasLLM before it, as in `{},
// false, true`.
struct PlanCase {
    std::string name;
    std::map<std::string, nlohmann::json> settings;
    bool configured = true;
    bool signedIn = true;
    std::vector<ContactSourceID> sources;
    std::vector<Unavailable> unavailable;
    bool hasLLM = false;
    bool applyExact = false;
};

// Builds a plan as if for an interactive pass: the fixed `true` is what the cases read back as
// plan.interactive. A missing key is passed on as nullopt and does not stop a language model from
// being planned.
EnrichmentPlan planOf(const std::map<std::string, nlohmann::json>& settings, bool configured, bool signedIn,
                      std::optional<enrichment::Secret> key = std::nullopt, const icu::Locale& locale = kUS) {
    SettingsStore defaults{std::filesystem::path()};
    // Inside this loop `key` is the name of a setting and hides the parameter. The std::move after
    // the loop takes the parameter again, the model's secret.
    for (const auto& [key, value] : settings) defaults.set(key, value);
    return EnrichmentPlan::make(defaults, configured, signedIn, std::move(key), true, locale);
}

// A place that is wanted but cannot run moves from `sources` to `unavailable` with one reason,
// while a place that is merely switched off appears in neither list.
TEST(EnrichmentPlan, ChoosesThePlacesAndSaysWhyTheOthersCannotRun) {
    // The places that run when nothing is stored. Lists are compared in order, so this is also
    // their running order. The Microsoft 365 contacts come between macContacts and vCard, the mail
    // between vCard and messageText, and the language model last.
    const std::vector<ContactSourceID> local = {ContactSourceID::addressBook, ContactSourceID::macContacts,
                                                ContactSourceID::vCard, ContactSourceID::messageText};
    // The expected reasons come from EnrichmentPlan's own functions, so the cases check which
    // reason goes with which state and not its wording. A missing registration wins over being
    // signed out: the row with both false expects notSetUp.
    const std::string notSetUp = EnrichmentPlan::notSetUpReason(ContactSourceID::m365Mail);
    const std::string signIn = EnrichmentPlan::signInFirstReason(ContactSourceID::m365Mail);
    const std::string signInContacts = EnrichmentPlan::signInFirstReason(ContactSourceID::m365Contacts);
    const std::string fillIn = EnrichmentPlan::fillInModelReason();
    // A switch counts only when it is stored as a JSON boolean. The text "NO", the text "YES" and
    // the number 0 leave the default in place, which is on for name finding, vcard and text, and
    // off for applyExact. The model needs a name and an address with an http or https scheme:
    // "localhost:8080" and an ftp address both end as fillIn. A model that is filled in but not
    // switched on gives no reason at all.
    const std::vector<PlanCase> cases = {
        {"every setting absent", {}, true, true, local, {}},
        {"switched off, exact matches asked for",
         {{"enrichment.enabled", false}, {"enrichment.applyExact", true}},
         true, true, {}, {}},
        {"NO as text does not switch name finding off", {{"enrichment.enabled", "NO"}}, true, true, local, {}},
        {"exact matches applied", {{"enrichment.applyExact", true}}, true, true, local, {}, false, true},
        {"YES as text does not apply exact matches", {{"enrichment.applyExact", "YES"}}, true, true, local, {}},
        {"mail without a registration",
         {{"enrichment.source.m365Mail", true}}, false, false, local,
         {{ContactSourceID::m365Mail, notSetUp}}},
        {"mail while signed out",
         {{"enrichment.source.m365Mail", true}}, true, false, local,
         {{ContactSourceID::m365Mail, signIn}}},
        {"both Microsoft 365 places while signed out",
         {{"enrichment.source.m365Mail", true}, {"enrichment.source.m365Contacts", true}}, true, false, local,
         {{ContactSourceID::m365Contacts, signInContacts}, {ContactSourceID::m365Mail, signIn}}},
        {"both Microsoft 365 places signed in",
         {{"enrichment.source.m365Mail", true}, {"enrichment.source.m365Contacts", true}}, true, true,
         {ContactSourceID::addressBook, ContactSourceID::macContacts, ContactSourceID::m365Contacts,
          ContactSourceID::vCard, ContactSourceID::m365Mail, ContactSourceID::messageText},
         {}},
        {"language model at host and port only",
         {{"enrichment.source.llm", true}, {"enrichment.llm.url", "localhost:8080"}, {"enrichment.llm.model", "m"}},
         true, true, local, {{ContactSourceID::llm, fillIn}}},
        {"language model without an address",
         {{"enrichment.source.llm", true}, {"enrichment.llm.model", "m"}}, true, true, local,
         {{ContactSourceID::llm, fillIn}}},
        {"language model over ftp",
         {{"enrichment.source.llm", true}, {"enrichment.llm.url", "ftp://10.0.0.2/v1"}, {"enrichment.llm.model", "m"}},
         true, true, local, {{ContactSourceID::llm, fillIn}}},
        {"language model configured but off",
         {{"enrichment.llm.url", "http://10.0.0.2/v1"}, {"enrichment.llm.model", "m"}}, true, true, local, {}},
        {"language model on",
         {{"enrichment.source.llm", true}, {"enrichment.llm.url", "http://10.0.0.2/v1"}, {"enrichment.llm.model", "m"}},
         true, true,
         {ContactSourceID::addressBook, ContactSourceID::macContacts, ContactSourceID::vCard,
          ContactSourceID::messageText, ContactSourceID::llm},
         {}, true},
        {"text under a place's key counts as absent", {{"enrichment.source.vcard", "NO"}}, true, true, local, {}},
        {"a stored false turns a place off",
         {{"enrichment.source.vcard", false}, {"enrichment.source.addressbook", false}}, true, true,
         {ContactSourceID::macContacts, ContactSourceID::messageText}, {}},
        {"a number under a place's key counts as absent", {{"enrichment.source.text", 0}}, true, true, local, {}},
    };
    for (const PlanCase& c : cases) {
        // Names the row in a failure message, since the EXPECT lines below are shared by all rows.
        SCOPED_TRACE(c.name);
        const EnrichmentPlan plan = planOf(c.settings, c.configured, c.signedIn);
        EXPECT_EQ(plan.sources, c.sources);
        EXPECT_EQ(plan.unavailable, c.unavailable);
        EXPECT_EQ(plan.llm.has_value(), c.hasLLM);
        EXPECT_EQ(plan.applyExact, c.applyExact);
        // No row stores a region, so the code comes from kUS.
        EXPECT_EQ(plan.countryCode, "1");
        EXPECT_TRUE(plan.interactive);
        // The list of disclosures must be empty exactly when no planned place uses the network.
        // This holds for these rows because the one model that runs is at 10.0.0.2. A row with a
        // model at a loopback address would break it, as the model still counts as a network place
        // but is not disclosed.
        const bool sendsSomething = std::any_of(plan.sources.begin(), plan.sources.end(), enrichment::usesNetwork);
        EXPECT_EQ(plan.disclosures().empty(), !sendsSomething);
    }
    // A plan that is off still works out its country code, and the stored region DE wins over the
    // locale: 49, not 1.
    const EnrichmentPlan off = planOf({{"enrichment.enabled", false}, {"enrichment.region", "DE"}}, true, true);
    EXPECT_FALSE(off.isEnabled);
    EXPECT_EQ(off.countryCode, "49");
}

// Spaces and tabs around the address and the model name are cut before the plan keeps them, so a
// pasted value with blanks still passes the check of its scheme.
TEST(EnrichmentPlan, TrimsTheLanguageModelsSettingsAndCarriesTheKey) {
    const std::map<std::string, nlohmann::json> settings = {{"enrichment.source.llm", true},
                                                            {"enrichment.llm.url", " \thttp://192.168.1.20:8080/v1 "},
                                                            {"enrichment.llm.model", "  llama3 \t"}};
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with a key" : "without a key");
        const auto key = withKey ? std::optional(enrichment::Secret("sk-test-key")) : std::nullopt;
        const EnrichmentPlan plan = planOf(settings, true, true, key);
        ASSERT_TRUE(plan.llm);
        EXPECT_EQ(plan.llm->baseURL, "http://192.168.1.20:8080/v1");
        EXPECT_EQ(plan.llm->model, "llama3");
        // No setting gives this number, so it is the default. The disclosure below must name the
        // same 30, or the user would be told a different amount from the one planned.
        EXPECT_EQ(plan.llm->maxLines, 30);
        EXPECT_EQ(plan.llm->apiKey, key);
        // The destination is the bare host, without the scheme, the port 8080 or the path. The
        // sentence is the same with and without a key.
        EXPECT_EQ(plan.disclosures(),
                  (std::vector<Disclosure>{{"192.168.1.20",
                                            "up to the last 30 messages of each conversation looked up, and the "
                                            "model name"}}));
    }
}

// The disclosures have an order of their own: sign-in, mail, contacts, although the plan runs the
// contacts before the mail. The sign-in is one entry even when both places need it.
TEST(EnrichmentPlan, ListsWhatLeavesTheComputerInOrderAndOnce) {
    const Disclosure signIn{"login.microsoftonline.com", "your Microsoft 365 sign-in, to get access"};
    const Disclosure mail{"graph.microsoft.com", "one number or email address per search, to look through your mail"};
    const Disclosure contacts{"graph.microsoft.com", "a request for your contact list; no numbers are sent"};
    EXPECT_EQ(planOf({{"enrichment.source.m365Contacts", true}}, true, true).disclosures(),
              (std::vector<Disclosure>{signIn, contacts}));
    EXPECT_EQ(planOf({{"enrichment.source.m365Contacts", true}, {"enrichment.source.m365Mail", true}}, true, true)
                  .disclosures(),
              (std::vector<Disclosure>{signIn, mail, contacts}));
    // Places that cannot run send nothing.
    EXPECT_TRUE(planOf({{"enrichment.source.m365Mail", true}}, true, false).disclosures().empty());

    const EnrichmentPlan remote = planOf({{"enrichment.source.llm", true},
                                          {"enrichment.llm.url", "https://models.example.com/v1"},
                                          {"enrichment.llm.model", "m"}},
                                         true, true);
    // An ASSERT, because indexing an empty list on the next line would be undefined behaviour.
    ASSERT_EQ(remote.disclosures().size(), 1u);
    EXPECT_EQ(remote.disclosures()[0].destination, "models.example.com, which may be outside this computer,");
    // The id is the destination and the text joined with nothing between them. The destination
    // alone would not do, since mail and contacts both go to graph.microsoft.com and differ only
    // in their text.
    EXPECT_EQ(signIn.id(), "login.microsoftonline.comyour Microsoft 365 sign-in, to get access");
}

// A model at a loopback address is this computer: what it is sent stays here, so it is not
// listed as leaving. Every other address leaves the computer, the local network's too.
TEST(EnrichmentPlan, AModelOnThisComputerIsNotListedAsLeavingIt) {
    const std::string sent = "up to the last 30 messages of each conversation looked up, and the model name";
    const std::string outside = ", which is not on this computer or your local network,";
    // For a host name the plan cannot tell where it leads, so the wording stays open. This covers
    // a single word such as modelbox, but studio.local is listed without a warning.
    const std::string maybeOutside = ", which may be outside this computer,";
    // Each row sets just one of the two optionals: a model is either on this computer or listed as
    // a destination.
    struct Case {
        std::string address;
        std::optional<std::string> here;      // the host, when the model is this computer
        std::optional<std::string> leavesTo;  // the listed destination otherwise
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8000/v1", "127.0.0.1", std::nullopt},
        {"http://127.42.7.1/v1", "127.42.7.1", std::nullopt},
        {"http://localhost:8000/v1", "localhost", std::nullopt},
        {"HTTP://LocalHost/v1", "localhost", std::nullopt},
        {"http://[::1]:8080/v1", "::1", std::nullopt},
        {"http://[0:0:0:0:0:0:0:1]/v1", "0:0:0:0:0:0:0:1", std::nullopt},
        {"http://[::ffff:127.0.0.1]/v1", "::ffff:127.0.0.1", std::nullopt},
        {"http://192.168.1.20:8000/v1", std::nullopt, "192.168.1.20"},
        {"http://10.0.0.2/v1", std::nullopt, "10.0.0.2"},
        {"http://studio.local:1234/v1", std::nullopt, "studio.local"},
        {"http://128.0.0.1/v1", std::nullopt, "128.0.0.1" + outside},
        {"http://127.0.0.1.example.com/v1", std::nullopt, "127.0.0.1.example.com" + maybeOutside},
        {"http://localhost.example.com/v1", std::nullopt, "localhost.example.com" + maybeOutside},
        {"http://[::2]/v1", std::nullopt, "::2" + outside},
        {"https://models.example.com/v1", std::nullopt, "models.example.com" + maybeOutside},
        {"http://modelbox:8080/v1", std::nullopt, "modelbox" + maybeOutside},
        {"http://127.0.0.2/v1", "127.0.0.2", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const EnrichmentPlan plan = planOf(
            {{"enrichment.source.llm", true}, {"enrichment.llm.url", c.address}, {"enrichment.llm.model", "m"}}, true, true);
        // Without this check a model dropped from the plan would also give an empty list of
        // disclosures, and half of a loopback row would pass for the wrong reason.
        ASSERT_TRUE(plan.uses(ContactSourceID::llm));
        EXPECT_EQ(plan.modelOnThisComputer(), c.here);
        const std::vector<Disclosure> leaving =
            c.leavesTo ? std::vector<Disclosure>{{*c.leavesTo, sent}} : std::vector<Disclosure>{};
        EXPECT_EQ(plan.disclosures(), leaving);
    }
    // This machine's own name is this computer.
    char own[256] = {};
    // One byte of the zeroed buffer is held back, so the name ends in a zero even if gethostname
    // cuts a long one without ending it.
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const EnrichmentPlan named = planOf(
        {{"enrichment.source.llm", true}, {"enrichment.llm.url", "http://" + std::string(own) + ":8080/v1"},
         {"enrichment.llm.model", "m"}},
        true, true);
    EXPECT_EQ(named.modelOnThisComputer(), std::optional<std::string>(own));
    EXPECT_TRUE(named.disclosures().empty());
    // Switched off, the model is asked nothing, wherever it is.
    EXPECT_EQ(planOf({{"enrichment.llm.url", "http://127.0.0.1:8000/v1"}, {"enrichment.llm.model", "m"}}, true, true)
                  .modelOnThisComputer(),
              std::nullopt);
}

TEST(EnrichmentSettings, ReadsNumbersAndRegionsByTheirRules) {
    SettingsStore defaults{std::filesystem::path()};
    // Only JSON numbers count, and they are held between 0 and 1: 1.7 becomes 1.0 and -0.2 becomes
    // 0.0. The text "0.5" and the value true are not numbers and give 0.0, the same as no setting.
    const std::vector<std::pair<nlohmann::json, double>> confidences = {
        {1.7, 1.0}, {-0.2, 0.0}, {"0.5", 0.0}, {true, 0.0}, {0.85, 0.85}, {0, 0.0}};
    for (const auto& [stored, expected] : confidences) {
        defaults.set(EnrichmentSettings::kMinimumConfidenceKey, stored);
        EXPECT_EQ(EnrichmentSettings::minimumConfidence(defaults), expected) << stored;
    }
    defaults.remove(EnrichmentSettings::kMinimumConfidenceKey);
    EXPECT_EQ(EnrichmentSettings::minimumConfidence(defaults), 0.0);

    // The region is trimmed and its case ignored, so " de " gives 49. A region with no calling
    // code falls back to the locale's country: "ZZ" under a German locale gives 49 too. A locale
    // without a country, plain "en", ends at 1.
    const std::vector<std::tuple<std::string, icu::Locale, std::string>> regions = {
        {" de ", kUS, "49"},
        {"\tgb", kUS, "44"},
        {"ZZ", icu::Locale("de", "DE"), "49"},
        {"", icu::Locale("fr", "FR"), "33"},
        {"", icu::Locale("en"), "1"},
    };
    // One store serves all rows, since each set replaces the region of the row before.
    for (const auto& [region, locale, code] : regions) {
        defaults.set(EnrichmentSettings::kRegionKey, region);
        EXPECT_EQ(EnrichmentSettings::normalizer(defaults, locale).defaultCountryCode(), code) << '"' << region << '"';
    }
    // The label takes the country's name from the language of the locale and the code from the
    // region itself, so a German locale changes only the name. An unknown region keeps its letters
    // as its name and gets the fallback code, as in "QQ (+1)".
    EXPECT_EQ(EnrichmentSettings::regionLabel("DE", kUS), "Germany (+49)");
    EXPECT_EQ(EnrichmentSettings::regionLabel("de", kUS), "Germany (+49)");
    EXPECT_EQ(EnrichmentSettings::regionLabel("QQ", kUS), "QQ (+1)");
    EXPECT_EQ(EnrichmentSettings::regionLabel("DE", icu::Locale("de", "DE")), "Deutschland (+49)");
}

// A line break is not trimmed, so "tenant\n" comes back whole. A reader that used a general trim
// would fail here.
TEST(EnrichmentSettings, ReadsTheBuildEntriesTrimmedOfSpacesAndTabsOnly) {
    const QVariantMap info = {{"CobaltmereM365ClientID", " \tclient-1 "},
                              {"CobaltmereM365TenantID", "tenant\n"},
                              {"CobaltmereKeychainAccessGroup", "   "}};
    EXPECT_EQ(EnrichmentSettings::m365ClientID(info), "client-1");
    EXPECT_EQ(EnrichmentSettings::m365TenantID(info), "tenant\n");
    // An access group of nothing but blanks counts as absent and gives nullopt, whereas the two ID
    // readers show absence as empty text. Callers must test for each in its own way.
    EXPECT_EQ(EnrichmentSettings::keychainAccessGroup(info), std::nullopt);
    // A placeholder that was not filled in is passed through as ordinary text.
    EXPECT_EQ(EnrichmentSettings::keychainAccessGroup(QVariantMap{{"CobaltmereKeychainAccessGroup", "$(GROUP)"}}),
              "$(GROUP)");
    // QVariant would turn 42 into "42" if asked for a string, but the reader accepts an entry only
    // if it is text.
    EXPECT_EQ(EnrichmentSettings::m365ClientID(QVariantMap{{"CobaltmereM365ClientID", 42}}), "");
    EXPECT_EQ(EnrichmentSettings::m365ClientID(std::nullopt), "");
    EXPECT_EQ(EnrichmentSettings::m365TenantID(std::nullopt), "");
    EXPECT_EQ(EnrichmentSettings::keychainAccessGroup(std::nullopt), std::nullopt);
}

TEST(EnrichmentSettings, TakesTheOwnersNameFromTheFirstGECOSField) {
    // The name is whatever stands before the first comma, trimmed, or the whole text when there is
    // no comma. An empty first field gives an empty name and does not move on to "Room 4".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ann Example,Room 4,555-0100,,", "Ann Example"},
        {" Bo Builder ", "Bo Builder"},
        {",Room 4", ""},
        {"", ""},
    };
    for (const auto& [gecos, name] : cases) EXPECT_EQ(EnrichmentSettings::fullNameFromGECOS(gecos), name) << gecos;
}

TEST(EnrichmentSettings, TheContactsFolderIsABookmarkSetting) {
    SettingsStore defaults{std::filesystem::path()};
    EXPECT_EQ(EnrichmentSettings::contactsFolder(defaults), std::nullopt);
    defaults.set(EnrichmentSettings::kContactsFolderKey, "/home/ann/Contacts");
    // A bare path stored as text is not accepted. The setting must hold the JSON of a
    // FolderBookmark, as stored next.
    EXPECT_EQ(EnrichmentSettings::contactsFolder(defaults), std::nullopt);
    defaults.set(EnrichmentSettings::kContactsFolderKey, FolderBookmark{"/home/ann/Contacts", 1, 2, std::nullopt}.toJSON());
    EXPECT_EQ(EnrichmentSettings::contactsFolder(defaults), std::filesystem::path("/home/ann/Contacts"));
    // The folder reaches the plan even with no registration and no sign-in, as it depends on
    // neither.
    const EnrichmentPlan plan = EnrichmentPlan::make(defaults, false, false, std::nullopt, false, kUS);
    EXPECT_EQ(plan.contactsFolder, std::filesystem::path("/home/ann/Contacts"));
}

}  // namespace
}  // namespace cobaltmere::app
