#pragma once

#include "App/AppCommand.h"
#include "Archive/Reader/ReaderModels.h"
#include "Archive/Reader/TranscriptModels.h"
#include "Archive/Search/FTSQuerySanitizer.h"
#include "Views/Search/SearchToken.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// The five sections of the main window's sidebar, in the order of allSidebarSections.
enum class SidebarSection { conversations, attachments, links, cleanup, imports };
inline constexpr std::array allSidebarSections = {SidebarSection::conversations, SidebarSection::attachments,
                                                  SidebarSection::links, SidebarSection::cleanup,
                                                  SidebarSection::imports};
// The sidebar's two groups; the raw value is the heading shown above the group.
enum class SidebarGroup { archive, phone };
inline constexpr std::array allSidebarGroups = {SidebarGroup::archive, SidebarGroup::phone};

// "conversations", "attachments", … (the section's identity and stored value).
std::string_view rawValue(SidebarSection section);
std::optional<SidebarSection> sidebarSectionFromRaw(std::string_view raw);
// "Conversations", "Attachments", "Links", "Cleanup", "Imports".
QString title(SidebarSection section);
// The section's symbol; only Cleanup's changes when it is the selected section.
QString symbol(SidebarSection section, bool selected);
SidebarGroup group(SidebarSection section);
// The Go menu's key equivalent: command and the section's 1-based position.
MenuShortcut goShortcut(SidebarSection section);
// "Archive", "Phone".
QString rawValue(SidebarGroup group);
// The group's sections in case order.
std::vector<SidebarSection> sections(SidebarGroup group);

// Where the owner is in the main window: the section, what is selected in each, the list's
// filter and order, the search field, where the next transcript opens and which sheets are
// asked for. Four fields survive a relaunch through the settings store: they are written on
// every assignment (equal or not) and read once at construction, each falling back to its
// initial value when the stored value is missing or of another kind. A setter notifies only
// when the value changes. GUI thread only; `defaults` must outlive the model.
class NavigationModel final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSectionKey = "navigation.section";
    static constexpr const char* kSelectedChatKey = "selection.chat";
    static constexpr const char* kSortKey = "conversations.sort";
    static constexpr const char* kCleanupChatKey = "selection.cleanupChat";
    static constexpr const char* kSidebarWidthKey = "layout.sidebarWidth";
    static constexpr double kSidebarMinimumWidth = 200;
    static constexpr double kSidebarMaximumWidth = 300;
    static constexpr double kSidebarDefaultWidth = 220;

    explicit NavigationModel(SettingsStore& defaults, QObject* parent = nullptr);

    SettingsStore& defaults() const { return defaults_; }

    SidebarSection section() const { return section_; }
    std::optional<std::int64_t> selectedChatID() const { return selectedChatID_; }
    const std::string& conversationFilter() const { return conversationFilter_; }
    archive::ConversationSort conversationSort() const { return conversationSort_; }
    const std::string& searchText() const { return searchText_; }
    const std::vector<SearchToken>& searchTokens() const { return searchTokens_; }
    std::optional<std::int64_t> selectedSearchHitID() const { return selectedSearchHitID_; }
    const std::optional<std::string>& selectedLinkID() const { return selectedLinkID_; }
    std::optional<std::int64_t> selectedImportRunID() const { return selectedImportRunID_; }
    const std::set<std::int64_t>& selectedAttachmentIDs() const { return selectedAttachmentIDs_; }
    bool isInspectorShown() const { return isInspectorShown_; }
    std::optional<std::int64_t> selectedCleanupChatID() const { return selectedCleanupChatID_; }
    const std::optional<archive::TranscriptAnchor>& pendingTranscriptAnchor() const { return pendingTranscriptAnchor_; }
    const std::vector<search::FTSQuerySanitizer::HighlightTerm>& pendingTranscriptHighlightTerms() const {
        return pendingTranscriptHighlightTerms_;
    }
    std::optional<std::int64_t> renameRequestChatID() const { return renameRequestChatID_; }
    bool isNamesSheetShown() const { return isNamesSheetShown_; }
    const std::optional<std::string>& namesSheetFocusKey() const { return namesSheetFocusKey_; }
    bool namesSheetOpensFinding() const { return namesSheetOpensFinding_; }
    // The sidebar width the main window starts with, fixed at construction: the stored width
    // within 200 to 300 when one above 0 is stored, else 220.
    double launchSidebarWidth() const { return launchSidebarWidth_; }

    void setSection(SidebarSection value);
    void setSelectedChatID(std::optional<std::int64_t> value);
    void setConversationFilter(std::string value);
    void setConversationSort(archive::ConversationSort value);
    void setSearchText(std::string value);
    void setSearchTokens(std::vector<SearchToken> value);
    void setSelectedSearchHitID(std::optional<std::int64_t> value);
    void setSelectedLinkID(std::optional<std::string> value);
    void setSelectedImportRunID(std::optional<std::int64_t> value);
    void setSelectedAttachmentIDs(std::set<std::int64_t> value);
    void setInspectorShown(bool value);
    void setSelectedCleanupChatID(std::optional<std::int64_t> value);
    void setPendingTranscriptAnchor(std::optional<archive::TranscriptAnchor> value);
    void setPendingTranscriptHighlightTerms(std::vector<search::FTSQuerySanitizer::HighlightTerm> value);
    void setRenameRequestChatID(std::optional<std::int64_t> value);
    void setNamesSheetShown(bool value);
    void setNamesSheetFocusKey(std::optional<std::string> value);
    void setNamesSheetOpensFinding(bool value);

    // Shows a section and ends any search: the section, then empty search text and tokens and
    // no selected hit. What the sidebar, the Go menu and the status footer do.
    void showSection(SidebarSection value);
    // Jumps to a conversation: the Conversations section, the conversation selected, the anchor
    // the transcript opens at (none clears an earlier one), and the search ended.
    void openConversation(std::int64_t chatID, std::optional<archive::TranscriptAnchor> anchor);
    // Keeps a new sidebar width for the next launch: widths outside 200 to 300 (or not a number)
    // are ignored; otherwise the width rounded to whole points is stored when it differs from
    // the stored one by 1 point or more.
    void recordSidebarWidth(double width);
    // Whether the main window shows search results: a token, or text that is not only white
    // space and line breaks.
    bool isSearchActive() const;

signals:
    void sectionChanged();
    void selectedChatIDChanged();
    void conversationFilterChanged();
    void conversationSortChanged();
    void searchTextChanged();
    void searchTokensChanged();
    void selectedSearchHitIDChanged();
    void selectedLinkIDChanged();
    void selectedImportRunIDChanged();
    void selectedAttachmentIDsChanged();
    void isInspectorShownChanged();
    void selectedCleanupChatIDChanged();
    void pendingTranscriptAnchorChanged();
    void pendingTranscriptHighlightTermsChanged();
    void renameRequestChatIDChanged();
    void isNamesSheetShownChanged();
    void namesSheetFocusKeyChanged();
    void namesSheetOpensFindingChanged();

private:
    template <typename T, typename Signal>
    void assign(T& field, T value, Signal signal);
    void writeOptionalID(const char* key, std::optional<std::int64_t> value);

    SettingsStore& defaults_;
    SidebarSection section_ = SidebarSection::conversations;
    std::optional<std::int64_t> selectedChatID_;
    std::string conversationFilter_;
    archive::ConversationSort conversationSort_ = archive::ConversationSort::lastMessage;
    std::string searchText_;
    std::vector<SearchToken> searchTokens_;
    std::optional<std::int64_t> selectedSearchHitID_;
    std::optional<std::string> selectedLinkID_;
    std::optional<std::int64_t> selectedImportRunID_;
    std::set<std::int64_t> selectedAttachmentIDs_;
    bool isInspectorShown_ = true;
    std::optional<std::int64_t> selectedCleanupChatID_;
    std::optional<archive::TranscriptAnchor> pendingTranscriptAnchor_;
    std::vector<search::FTSQuerySanitizer::HighlightTerm> pendingTranscriptHighlightTerms_;
    std::optional<std::int64_t> renameRequestChatID_;
    bool isNamesSheetShown_ = false;
    std::optional<std::string> namesSheetFocusKey_;
    bool namesSheetOpensFinding_ = false;
    double launchSidebarWidth_ = kSidebarDefaultWidth;
};

}  // namespace cobaltmere::app
