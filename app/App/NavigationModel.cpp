/*
 * Keeps what the application is showing: the section, the selections, the search and the requests
 * that one view leaves for another. Nearly all changes go through setters built on assign(), which
 * stores a value and emits that field's signal only if the value differs. The section, the
 * selected chat, the cleanup chat and the sort are also written to the settings store, from which
 * the constructor restores them; the sidebar width has its own path there. showSection() and
 * openConversation() chain several setters, so listeners hear a series of signals and not one. The
 * free functions answer questions about sections from one constant table.
 */
#include "App/NavigationModel.h"

#include "Support/SettingsStore.h"

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {

// `raw` is the text setSection() stores. If one is changed, a value stored before is no longer
// recognised and the next launch opens Conversations.
struct SectionFacts {
    std::string_view raw;
    const char* title;
    const char* symbol;
    SidebarGroup group;
};

// In the order of SidebarSection.
constexpr std::array<SectionFacts, allSidebarSections.size()> kSections = {{
    {"conversations", "Conversations", "bubble.left.and.bubble.right", SidebarGroup::archive},
    {"attachments", "Attachments", "photo.on.rectangle.angled", SidebarGroup::archive},
    {"links", "Links", "link", SidebarGroup::archive},
    {"cleanup", "Cleanup", "arrow.down.right.and.arrow.up.left.circle", SidebarGroup::phone},
    {"imports", "Imports", "tray.and.arrow.down", SidebarGroup::phone},
}};

// The enum value is the row number, so the rows must keep the enum's order. A row too few still
// compiles and leaves null texts at the end; a value beyond the table makes at() throw.
const SectionFacts& sectionFacts(SidebarSection section) { return kSections.at(static_cast<std::size_t>(section)); }

// The stored value as a whole number, when it is one (a text that spells one counts: launch
// arguments arrive as text).
std::optional<std::int64_t> storedID(const SettingsStore& store, const char* key) { return store.integer(key); }

}  // namespace

std::string_view rawValue(SidebarSection section) { return sectionFacts(section).raw; }

// The inverse of rawValue(). The match is exact, so "links" is found and "Links" isn't.
std::optional<SidebarSection> sidebarSectionFromRaw(std::string_view raw) {
    for (const SidebarSection section : allSidebarSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

QString title(SidebarSection section) { return QString::fromUtf8(sectionFacts(section).title); }

QString symbol(SidebarSection section, bool selected) {
    QString name = QString::fromUtf8(sectionFacts(section).symbol);
    // Cleanup alone has a filled form for the selected row; the other sections keep one name in
    // both states.
    if (section == SidebarSection::cleanup && selected) name += QStringLiteral(".fill");
    return name;
}

SidebarGroup group(SidebarSection section) { return sectionFacts(section).group; }

// Enum values count from 0 and the keys from 1: conversations gets "1" and imports, with value 4,
// gets "5".
MenuShortcut goShortcut(SidebarSection section) {
    return MenuShortcut{std::to_string(static_cast<int>(section) + 1), MenuShortcut::command};
}

QString rawValue(SidebarGroup group) {
    return group == SidebarGroup::archive ? QStringLiteral("Archive") : QStringLiteral("Phone");
}

// Keeps the order of allSidebarSections, so the phone group gives cleanup, then imports.
std::vector<SidebarSection> sections(SidebarGroup group) {
    std::vector<SidebarSection> result;
    for (const SidebarSection section : allSidebarSections) {
        // The parameter hides the function of the same name, hence the qualified call.
        if (app::group(section) == group) result.push_back(section);
    }
    return result;
}

// Most fields are set directly, without signals, as nobody can be connected yet. A setting that is
// missing or unknown leaves its field at a default.
NavigationModel::NavigationModel(SettingsStore& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
    const double storedWidth = defaults_.number(kSidebarWidthKey).value_or(0);
    // A missing width was turned into 0 above, so it is skipped here along with zero and negative
    // ones. A positive one outside the limits is pulled to the nearer limit.
    if (storedWidth > 0) {
        launchSidebarWidth_ = std::clamp(storedWidth, kSidebarMinimumWidth, kSidebarMaximumWidth);
    }
    if (const auto raw = defaults_.string(kSectionKey)) {
        section_ = sidebarSectionFromRaw(*raw).value_or(SidebarSection::conversations);
    }
    selectedChatID_ = storedID(defaults_, kSelectedChatKey);
    if (const auto raw = defaults_.string(kSortKey)) {
        // These words have to match what archive::toText() gives, which is what
        // setConversationSort() stores.
        if (*raw == "name") conversationSort_ = archive::ConversationSort::name;
        if (*raw == "size") conversationSort_ = archive::ConversationSort::size;
    }
    // Through the setter, so a stored value of another kind leaves the store at once.
    setSelectedCleanupChatID(storedID(defaults_, kCleanupChatKey));
}

// The field is set before the signal goes out, so a slot that reads the model sees the new value.
// Nothing is touched after the emit, and an equal value ends the call without a signal, which also
// stops two listeners from setting each other in a circle.
template <typename T, typename Signal>
void NavigationModel::assign(T& field, T value, Signal signal) {
    if (field == value) return;
    field = std::move(value);
    emit(this->*signal)();
}

// No value is stored as no key at all, so the next launch reads it back as empty and needs no
// special number for "none".
void NavigationModel::writeOptionalID(const char* key, std::optional<std::int64_t> value) {
    if (value) {
        defaults_.set(key, *value);
    } else {
        defaults_.remove(key);
    }
}

void NavigationModel::setSection(SidebarSection value) {
    assign(section_, value, &NavigationModel::sectionChanged);
    // Runs even when assign() found nothing to change, and after the signal, so a slot of
    // sectionChanged still finds the former value in the store.
    defaults_.set(kSectionKey, std::string(rawValue(value)));
}

void NavigationModel::setSelectedChatID(std::optional<std::int64_t> value) {
    assign(selectedChatID_, value, &NavigationModel::selectedChatIDChanged);
    writeOptionalID(kSelectedChatKey, value);
}

// Kept in memory only, like the search below; a new launch starts without it.
void NavigationModel::setConversationFilter(std::string value) {
    assign(conversationFilter_, std::move(value), &NavigationModel::conversationFilterChanged);
}

void NavigationModel::setConversationSort(archive::ConversationSort value) {
    assign(conversationSort_, value, &NavigationModel::conversationSortChanged);
    defaults_.set(kSortKey, std::string(archive::toText(value)));
}

void NavigationModel::setSearchText(std::string value) {
    assign(searchText_, std::move(value), &NavigationModel::searchTextChanged);
}

void NavigationModel::setSearchTokens(std::vector<SearchToken> value) {
    assign(searchTokens_, std::move(value), &NavigationModel::searchTokensChanged);
}

void NavigationModel::setSelectedSearchHitID(std::optional<std::int64_t> value) {
    assign(selectedSearchHitID_, value, &NavigationModel::selectedSearchHitIDChanged);
}

void NavigationModel::setSelectedLinkID(std::optional<std::string> value) {
    assign(selectedLinkID_, std::move(value), &NavigationModel::selectedLinkIDChanged);
}

void NavigationModel::setSelectedImportRunID(std::optional<std::int64_t> value) {
    assign(selectedImportRunID_, value, &NavigationModel::selectedImportRunIDChanged);
}

// Sets are compared by content, so the same attachments picked in another order cause no signal.
void NavigationModel::setSelectedAttachmentIDs(std::set<std::int64_t> value) {
    assign(selectedAttachmentIDs_, std::move(value), &NavigationModel::selectedAttachmentIDsChanged);
}

void NavigationModel::setInspectorShown(bool value) {
    assign(isInspectorShown_, value, &NavigationModel::isInspectorShownChanged);
}

void NavigationModel::setSelectedCleanupChatID(std::optional<std::int64_t> value) {
    assign(selectedCleanupChatID_, value, &NavigationModel::selectedCleanupChatIDChanged);
    // The constructor relies on this running without a change: a stored value that isn't a whole
    // number arrives as empty, equals the empty field, and its key is still removed.
    writeOptionalID(kCleanupChatKey, value);
}

// Asking for the anchor that is already pending emits nothing; it has to be cleared in between for
// a second request to be heard.
void NavigationModel::setPendingTranscriptAnchor(std::optional<archive::TranscriptAnchor> value) {
    assign(pendingTranscriptAnchor_, std::move(value), &NavigationModel::pendingTranscriptAnchorChanged);
}

void NavigationModel::setPendingTranscriptHighlightTerms(std::vector<search::FTSQuerySanitizer::HighlightTerm> value) {
    assign(pendingTranscriptHighlightTerms_, std::move(value), &NavigationModel::pendingTranscriptHighlightTermsChanged);
}

// As with the anchor, a repeated request for the same chat is heard only if the value was emptied
// in between.
void NavigationModel::setRenameRequestChatID(std::optional<std::int64_t> value) {
    assign(renameRequestChatID_, value, &NavigationModel::renameRequestChatIDChanged);
}

void NavigationModel::setNamesSheetShown(bool value) {
    assign(isNamesSheetShown_, value, &NavigationModel::isNamesSheetShownChanged);
}

void NavigationModel::setNamesSheetFocusKey(std::optional<std::string> value) {
    assign(namesSheetFocusKey_, std::move(value), &NavigationModel::namesSheetFocusKeyChanged);
}

void NavigationModel::setNamesSheetOpensFinding(bool value) {
    assign(namesSheetOpensFinding_, value, &NavigationModel::namesSheetOpensFindingChanged);
}

// Choosing the section already shown emits no sectionChanged but still ends the search. The
// section changes first, so its listeners can still see the old search text and tokens.
void NavigationModel::showSection(SidebarSection value) {
    setSection(value);
    setSearchText({});
    setSearchTokens({});
    setSelectedSearchHitID(std::nullopt);
}

// For the chat already open only the anchor's signal can tell the transcript to move. An empty
// `anchor` drops one left from an earlier call. The anchor is set after the chat, so a slot of
// selectedChatIDChanged doesn't see it yet.
void NavigationModel::openConversation(std::int64_t chatID, std::optional<archive::TranscriptAnchor> anchor) {
    setSection(SidebarSection::conversations);
    setSelectedChatID(chatID);
    setPendingTranscriptAnchor(std::move(anchor));
    setSearchText({});
    setSearchTokens({});
    setSelectedSearchHitID(std::nullopt);
}

void NavigationModel::recordSidebarWidth(double width) {
    // Written as a negated range so that NaN, which fails both comparisons, is turned away too.
    // Widths outside the limits are dropped, not clamped.
    if (!(width >= kSidebarMinimumWidth && width <= kSidebarMaximumWidth)) return;
    const double rounded = std::round(width);
    const double stored = defaults_.number(kSidebarWidthKey).value_or(0);
    // Spares the store a write for each fraction of a point during a drag. If 240 is stored, 240.4
    // rounds to 240 and is skipped, while 240.6 rounds to 241 and is written. launchSidebarWidth_
    // keeps the value read at launch.
    if (std::fabs(stored - rounded) >= 1) defaults_.set(kSidebarWidthKey, rounded);
}

// One token is enough without any text; text made up of spaces alone doesn't count as a search.
bool NavigationModel::isSearchActive() const {
    if (!searchTokens_.empty()) return true;
    // QString knows every Unicode space and line break, not only the ASCII ones.
    return !QString::fromStdString(searchText_).trimmed().isEmpty();
}

}  // namespace cobaltmere::app
