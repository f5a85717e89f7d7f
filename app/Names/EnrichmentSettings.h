#pragma once

#include "Enrichment/ContactSourceID.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Network/Secret.h"
#include "Enrichment/Sources/LLMSource.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <QVariantMap>

#include <unicode/locid.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// The owner's name-finding settings as typed values with fixed defaults, and the three build
// entries of Microsoft 365 sign-in. Stateless readers without side effects; safe from any
// thread, since the settings store is.
//
// Boolean and number settings count only when stored as a JSON Boolean or number: a text such
// as "NO" under a Boolean key reads as absent (the store's own boolean() would read it), so a
// value a launch argument or a hand-edited file left as text never switches a place on or off.
namespace EnrichmentSettings {

inline constexpr std::string_view kEnabledKey = "enrichment.enabled";
inline constexpr std::string_view kRunAfterImportKey = "enrichment.runAfterImport";
inline constexpr std::string_view kApplyExactKey = "enrichment.applyExact";
inline constexpr std::string_view kMinimumConfidenceKey = "enrichment.minimumConfidence";
inline constexpr std::string_view kRegionKey = "enrichment.region";
inline constexpr std::string_view kLLMURLKey = "enrichment.llm.url";
inline constexpr std::string_view kLLMModelKey = "enrichment.llm.model";
// The folder of vCard files that stands for the owner's own address book (the place "macos"),
// kept as a FolderBookmark object.
inline constexpr std::string_view kContactsFolderKey = "enrichment.contactsFolder";
// The excerpt lines the application's language-model configurations send per address.
inline constexpr int kLLMLines = 30;

// The switch of one place: "enrichment.source.addressbook", ….macos, ….m365Contacts, ….vcard,
// ….m365Mail, ….text, ….llm.
std::string_view sourceKey(enrichment::ContactSourceID source);
// On for the four places that send nothing, off for the three that use the network.
bool sourceDefault(enrichment::ContactSourceID source);

// "enrichment.enabled", default true.
bool isEnabled(const SettingsStore& defaults);
// "enrichment.runAfterImport", default false.
bool runsAfterImport(const SettingsStore& defaults);
// "enrichment.applyExact", default false.
bool appliesExact(const SettingsStore& defaults);
// The place's switch, by the default above when absent or not a Boolean.
bool isSourceOn(const SettingsStore& defaults, enrichment::ContactSourceID source);
// "enrichment.minimumConfidence" clamped into 0…1; 0 when absent, not a number or not finite.
double minimumConfidence(const SettingsStore& defaults);

struct ConfidenceChoice {
    double threshold;
    std::string_view label;
};
// 0 "All suggestions", 0.5 "Medium and high confidence (50% and up)", 0.85 "High confidence
// only (85% and up)".
const std::array<ConfidenceChoice, 3>& confidenceChoices();

// The normaliser of "enrichment.region" (trimmed of spaces and tabs, any letter case) when the
// region is in the normaliser's table, else that of `locale`'s region.
messagesource::PhoneNumberNormalizer normalizer(const SettingsStore& defaults, const icu::Locale& locale);
// "Germany (+49)": the region's name in `locale` (ICU's; the code itself when it has none) and
// its calling code ("1" for a region not in the table).
std::string regionLabel(std::string_view region, const icu::Locale& locale);

// The language model's configuration from "enrichment.llm.url" and "enrichment.llm.model"
// (each trimmed of spaces and tabs) with `key` and kLLMLines lines; none when either is empty
// or the configuration refuses them.
std::optional<enrichment::LLMConfiguration> llmConfiguration(const SettingsStore& defaults,
                                                             std::optional<enrichment::Secret> key);

// The chosen contacts folder; none when none is chosen or the stored value is unusable.
std::optional<std::filesystem::path> contactsFolder(const SettingsStore& defaults);

// The build entries "CobaltmereM365ClientID" and "CobaltmereM365TenantID", trimmed of spaces
// and tabs; "" when the table is absent, the entry is missing, not text, or blank.
std::string m365ClientID(const std::optional<QVariantMap>& info);
std::string m365TenantID(const std::optional<QVariantMap>& info);
// "CobaltmereKeychainAccessGroup" under the same rule; none when blank.
std::optional<std::string> keychainAccessGroup(const std::optional<QVariantMap>& info);

// The owner's full name: the first comma-separated field of the account's GECOS entry in the
// password database, trimmed; "" when there is none. May read the password database (NSS),
// which can be slow: call it off the GUI thread.
std::string ownerFullName();
// The GECOS rule alone.
std::string fullNameFromGECOS(std::string_view gecos);

}  // namespace EnrichmentSettings

// The snapshot of one name-finding pass: which places it asks, which switched-on places cannot
// run and why, the language model's configuration, and its flags. A value, built when a pass is
// offered or started; it refers to no setting and is never stored.
struct EnrichmentPlan {
    struct Unavailable {
        enrichment::ContactSourceID source = enrichment::ContactSourceID::addressBook;
        std::string reason{};
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };

    // One destination outside this computer and what a pass sends there.
    struct Disclosure {
        std::string destination{};
        std::string sent{};
        std::string id() const { return destination + sent; }
        friend bool operator==(const Disclosure&, const Disclosure&) = default;
    };

    // Why a place switched on cannot run: one sentence that names the place and says what to
    // do, shown as it stands.
    static std::string notSetUpReason(enrichment::ContactSourceID source);
    static std::string signInFirstReason(enrichment::ContactSourceID source);
    static std::string fillInModelReason();

    // In run order.
    std::vector<enrichment::ContactSourceID> sources{};
    std::vector<Unavailable> unavailable{};
    // Present exactly when `sources` holds the language model.
    std::optional<enrichment::LLMConfiguration> llm{};
    bool isEnabled = true;
    bool applyExact = false;
    // The default calling code of the pass's phone normaliser, digits only.
    std::string countryCode = "1";
    // The owner started, or is about to start, the pass on screen; only then may a place ask for
    // permission.
    bool interactive = false;
    // The owner's contacts folder for the place "macos"; none when none is chosen.
    std::optional<std::filesystem::path> contactsFolder{};

    // Reads the settings once. `m365Configured`: the build has a client and a tenant id;
    // `m365SignedIn`: the account holds a sign-in; `llmKey`: the saved model key.
    static EnrichmentPlan make(const SettingsStore& defaults, bool m365Configured, bool m365SignedIn,
                               std::optional<enrichment::Secret> llmKey, bool interactive, const icu::Locale& locale);

    // Every destination outside this computer a pass contacts and what it sends, in order: the
    // sign-in host, the Graph host for mail, the Graph host for contacts, the language model's
    // host unless it is this computer. Empty for a plan without network places.
    std::vector<Disclosure> disclosures(
        const enrichment::GraphEndpoints& endpoints = enrichment::GraphEndpoints::publicCloud()) const;
    // The host of the language model the pass asks when that model is on this computer
    // (loopback), where what it is sent stays; none otherwise.
    std::optional<std::string> modelOnThisComputer() const;
    // Whether what `source` is asked stays on this computer: a place that uses no network, or the
    // language model when `model` (its configured address) is this computer. The one judge of
    // that for the start panel, Settings and the suggestions' place labels.
    static bool staysOnThisComputer(enrichment::ContactSourceID source,
                                    const std::optional<enrichment::LLMConfiguration>& model);
    // What the language model is sent: "up to the last 30 messages of each conversation looked
    // up, and the model name", with the configuration's number of lines.
    static std::string modelSent(int maxLines);

    bool uses(enrichment::ContactSourceID source) const;

    friend bool operator==(const EnrichmentPlan&, const EnrichmentPlan&) = default;
};

}  // namespace cobaltmere::app
