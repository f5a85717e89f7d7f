/*
 * Turns stored settings, the application's info map and the system's account entry into the
 * choices that steer looking up names for contacts, and builds from them a plan of which sources a
 * run uses. The small readers treat a missing or wrongly typed value as a default or as empty, so
 * a damaged setting does not stop a run. EnrichmentPlan::make calls them, sorts the switched-on
 * sources into usable and unavailable ones, and attaches the model and contacts folder only where
 * a usable source needs them. The disclosure methods then read the finished plan, not the
 * settings, to say what would leave the computer and for where.
 */
#include "Names/EnrichmentSettings.h"

#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/Network/WebAddress.h"
#include "Support/ArchiveLocation.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"

#include <unicode/unistr.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

using enrichment::ContactSourceID;

namespace EnrichmentSettings {

namespace {

// A stored Boolean decides; anything else, a text included, gives the default.
bool storedBoolean(const SettingsStore& defaults, std::string_view key, bool fallback) {
    const auto value = defaults.value(key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// A missing value and one of only spaces or tabs both come back empty, so callers need a single
// empty() test for "not filled in".
std::string storedText(const SettingsStore& defaults, std::string_view key) {
    return search::trimmingSpacesAndTabs(defaults.string(key).value_or(""));
}

std::string infoText(const std::optional<QVariantMap>& info, const char* key) {
    if (!info) return {};
    const QVariant value = info->value(QString::fromUtf8(key));
    // QVariantMap::value gives an invalid QVariant for an absent key, so this one type test covers
    // both a missing entry and one that is not text.
    if (value.typeId() != QMetaType::QString) return {};
    return search::trimmingSpacesAndTabs(value.toString().toStdString());
}

}  // namespace

std::string_view sourceKey(ContactSourceID source) {
    switch (source) {
    case ContactSourceID::addressBook:
        return "enrichment.source.addressbook";
    case ContactSourceID::macContacts:
        return "enrichment.source.macos";
    case ContactSourceID::m365Contacts:
        return "enrichment.source.m365Contacts";
    case ContactSourceID::vCard:
        return "enrichment.source.vcard";
    case ContactSourceID::m365Mail:
        return "enrichment.source.m365Mail";
    case ContactSourceID::messageText:
        return "enrichment.source.text";
    case ContactSourceID::llm:
        return "enrichment.source.llm";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a source added without a key.
    return {};
}

// Sources that use the network stay off until a stored true turns them on; the others are on until
// a stored false turns them off.
bool sourceDefault(ContactSourceID source) { return !enrichment::usesNetwork(source); }

bool isEnabled(const SettingsStore& defaults) { return storedBoolean(defaults, kEnabledKey, true); }

bool runsAfterImport(const SettingsStore& defaults) { return storedBoolean(defaults, kRunAfterImportKey, false); }

bool appliesExact(const SettingsStore& defaults) { return storedBoolean(defaults, kApplyExactKey, false); }

bool isSourceOn(const SettingsStore& defaults, ContactSourceID source) {
    return storedBoolean(defaults, sourceKey(source), sourceDefault(source));
}

// The result is within 0 to 1, where 0 filters nothing out: a stored 1.7 gives 1.0, while -0.2, a
// text such as "0.5" or no value gives 0.
double minimumConfidence(const SettingsStore& defaults) {
    const auto value = defaults.value(kMinimumConfidenceKey);
    if (!value || !value->is_number()) return 0;
    const double number = value->get<double>();
    if (!std::isfinite(number) || number <= 0) return 0;
    return std::min(number, 1.0);
}

const std::array<ConfidenceChoice, 3>& confidenceChoices() {
    static const std::array<ConfidenceChoice, 3> choices = {{
        {0, "All suggestions"},
        {0.5, "Medium and high confidence (50% and up)"},
        {0.85, "High confidence only (85% and up)"},
    }};
    return choices;
}

// A stored region wins when forRegion accepts it; an empty or unknown one falls back to the region
// of the locale.
messagesource::PhoneNumberNormalizer normalizer(const SettingsStore& defaults, const icu::Locale& locale) {
    if (auto chosen = messagesource::PhoneNumberNormalizer::forRegion(storedText(defaults, kRegionKey))) {
        return *chosen;
    }
    return messagesource::PhoneNumberNormalizer::forLocale(locale);
}

std::string regionLabel(std::string_view region, const icu::Locale& locale) {
    const std::string code(region);
    icu::UnicodeString name;
    icu::Locale("", code.c_str()).getDisplayCountry(locale, name);
    std::string label;
    name.toUTF8String(label);
    // Falls back to the bare region code when ICU has no name to give, so the label never starts
    // with an empty name.
    if (label.empty()) label = code;
    const auto phones = messagesource::PhoneNumberNormalizer::forRegion(code);
    return label + " (+" + (phones ? phones->defaultCountryCode() : std::string("1")) + ")";
}

// Nothing when the address or model name is blank, or when the LLMConfiguration constructor
// throws; callers see one "not usable" result for all of these. The key is optional and is moved
// from, so it is gone after the call.
std::optional<enrichment::LLMConfiguration> llmConfiguration(const SettingsStore& defaults,
                                                             std::optional<enrichment::Secret> key) {
    const std::string url = storedText(defaults, kLLMURLKey);
    const std::string model = storedText(defaults, kLLMModelKey);
    if (url.empty() || model.empty()) return std::nullopt;
    try {
        return enrichment::LLMConfiguration(url, model, std::move(key), kLLMLines);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> contactsFolder(const SettingsStore& defaults) {
    const auto value = defaults.object(kContactsFolderKey);
    if (!value) return std::nullopt;
    const auto bookmark = FolderBookmark::fromJSON(*value);
    if (!bookmark) return std::nullopt;
    return bookmark->path;
}

std::string m365ClientID(const std::optional<QVariantMap>& info) { return infoText(info, "CobaltmereM365ClientID"); }

std::string m365TenantID(const std::optional<QVariantMap>& info) { return infoText(info, "CobaltmereM365TenantID"); }

std::optional<std::string> keychainAccessGroup(const std::optional<QVariantMap>& info) {
    std::string group = infoText(info, "CobaltmereKeychainAccessGroup");
    if (group.empty()) return std::nullopt;
    return group;
}

// Takes the part before the first comma, trimmed: " Sam Example ,Room 4,555" gives "Sam Example".
// Without a comma, find returns npos and substr takes the whole field; a blank first part gives an
// empty name.
std::string fullNameFromGECOS(std::string_view gecos) {
    const auto comma = gecos.find(',');
    const std::string_view first = gecos.substr(0, comma);
    const auto begin = first.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const auto end = first.find_last_not_of(" \t");
    return std::string(first.substr(begin, end - begin + 1));
}

std::string ownerFullName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no size; 16384 bytes is then only a first try, as
    // the loop below grows the buffer.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns its error number instead of setting errno. On ERANGE the buffer doubles,
    // from 16384 up to 1048576 bytes in six steps, and the last size is still tried before giving
    // up.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_gecos == nullptr) return {};
    // pw_gecos points into buffer, so the name must be copied into a string before this function
    // returns.
    return fullNameFromGECOS(found->pw_gecos);
}

}  // namespace EnrichmentSettings

std::string EnrichmentPlan::notSetUpReason(ContactSourceID source) {
    return "This build has no Microsoft 365 sign-in, so " + std::string(enrichment::label(source)) +
           " cannot be used; use a build made with a Microsoft 365 registration.";
}

std::string EnrichmentPlan::signInFirstReason(ContactSourceID source) {
    return "Sign in to Microsoft 365 (Settings \u203A Names) to use " + std::string(enrichment::label(source)) + ".";
}

std::string EnrichmentPlan::fillInModelReason() {
    return "Fill in the language model's address and model name (Settings \u203A Names) to use it.";
}

EnrichmentPlan EnrichmentPlan::make(const SettingsStore& defaults, bool m365Configured, bool m365SignedIn,
                                    std::optional<enrichment::Secret> llmKey, bool interactive,
                                    const icu::Locale& locale) {
    EnrichmentPlan plan;
    // Set before the early return below, so a switched-off plan still carries the country code and
    // the interactive flag.
    plan.countryCode = EnrichmentSettings::normalizer(defaults, locale).defaultCountryCode();
    plan.interactive = interactive;
    if (!EnrichmentSettings::isEnabled(defaults)) {
        plan.isEnabled = false;
        return plan;
    }
    // Built once, ahead of the loop, because it consumes the key; the loop and the plan both use
    // this one result.
    const auto configuration = EnrichmentSettings::llmConfiguration(defaults, std::move(llmKey));
    for (const ContactSourceID source : enrichment::allContactSourceIDs()) {
        if (!EnrichmentSettings::isSourceOn(defaults, source)) continue;
        switch (source) {
        case ContactSourceID::m365Contacts:
        case ContactSourceID::m365Mail:
            // Tested before the sign-in, since without a registration signing in is not possible
            // and asking for it would mislead.
            if (!m365Configured) {
                plan.unavailable.push_back({source, notSetUpReason(source)});
            } else if (!m365SignedIn) {
                plan.unavailable.push_back({source, signInFirstReason(source)});
            } else {
                plan.sources.push_back(source);
            }
            break;
        case ContactSourceID::llm:
            if (!configuration) {
                plan.unavailable.push_back({source, fillInModelReason()});
            } else {
                plan.sources.push_back(source);
            }
            break;
        default:
            plan.sources.push_back(source);
        }
    }
    // Attached only when the model made it into sources, so a filled-in model whose source is
    // switched off does not travel with the plan.
    if (plan.uses(ContactSourceID::llm)) plan.llm = configuration;
    plan.applyExact = EnrichmentSettings::appliesExact(defaults);
    if (plan.uses(ContactSourceID::macContacts)) plan.contactsFolder = EnrichmentSettings::contactsFolder(defaults);
    return plan;
}

// Looks at usable sources only: one that is switched on but listed in unavailable gives false.
bool EnrichmentPlan::uses(ContactSourceID source) const {
    return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// One entry for each destination and purpose, so a host can appear twice: with both mail and
// contacts in use, the sign-in host is listed once and the Graph host twice, as different data
// goes there.
std::vector<EnrichmentPlan::Disclosure> EnrichmentPlan::disclosures(const enrichment::GraphEndpoints& endpoints) const {
    std::vector<Disclosure> list;
    const bool mail = uses(ContactSourceID::m365Mail);
    const bool contacts = uses(ContactSourceID::m365Contacts);
    if (mail || contacts) list.push_back({endpoints.authorityHost(), "your Microsoft 365 sign-in, to get access"});
    if (mail) {
        list.push_back({endpoints.graphHost(), "one number or email address per search, to look through your mail"});
    }
    if (contacts) list.push_back({endpoints.graphHost(), "a request for your contact list; no numbers are sent"});
    if (uses(ContactSourceID::llm) && llm && !staysOnThisComputer(ContactSourceID::llm, llm)) {
        std::string destination = enrichment::WebAddress::host(llm->baseURL);
        // An address from which no host can be read is shown whole, so the entry still names a
        // destination.
        if (destination.empty()) destination = llm->baseURL;
        // A name is resolved by DNS: where it leads is not asserted.
        if (llm->place() == enrichment::ModelPlace::outside) {
            destination += linuxWording(std::string(", which is not on this Mac or your local network,"));
        } else if (llm->place() == enrichment::ModelPlace::maybeOutside) {
            destination += ", which may be outside this computer,";
        }
        list.push_back({destination, modelSent(llm->maxLines)});
    }
    return list;
}

std::optional<std::string> EnrichmentPlan::modelOnThisComputer() const {
    if (!uses(ContactSourceID::llm) || !llm || !staysOnThisComputer(ContactSourceID::llm, llm)) return std::nullopt;
    return enrichment::WebAddress::host(llm->baseURL);
}

// Sources without network use stay here whatever the model is. Among the others only the language
// model can, and only with a configuration that points at this computer; with no configuration the
// answer is false.
bool EnrichmentPlan::staysOnThisComputer(ContactSourceID source, const std::optional<enrichment::LLMConfiguration>& model) {
    if (!enrichment::usesNetwork(source)) return true;
    return source == ContactSourceID::llm && model && model->isThisComputer();
}

std::string EnrichmentPlan::modelSent(int maxLines) {
    return "up to the last " + std::to_string(maxLines) + " messages of each conversation looked up, and the model name";
}

}  // namespace cobaltmere::app
