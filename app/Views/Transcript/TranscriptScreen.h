#pragma once

#include "App/ArchiveHost.h"
#include "Views/Transcript/TranscriptLoader.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QStackedWidget;

namespace cobaltmere::app {

class AttachmentViewFactory;
class CommandHandler;
class CommandRouter;
class ContentStatePlaceholder;
class ConversationExporter;
class DesktopLinks;
class FileRevealer;
class LatestReadGate;
class LinkLauncher;
class NavigationModel;
class PhonePresenceModel;
class ToastCenter;
class TranscriptHeader;
class TranscriptMessageList;

// What the transcript pane uses of the application; all of it must outlive the pane.
struct TranscriptScreenServices {
    ArchiveHost& host;
    NavigationModel& navigation;
    CommandRouter& router;
    ToastCenter& toasts;
    DesktopLinks& links;
    // Runs Export Conversation; none leaves the command disabled.
    ConversationExporter* exporter = nullptr;
};

// Seams for tests; the defaults are the application's own.
struct TranscriptScreenOptions {
    ReadExecutor* executor = nullptr;
    // The attachment views inside messages; null uses the real ones over the archive's root.
    AttachmentViewFactory* attachments = nullptr;
    // How the loader reads through a reader; the reader itself by default.
    std::function<TranscriptLoader::SourcePointer(const ArchiveHost::ReaderPointer&)> makeSource;
    // Quick Look: shows one file; by default the desktop opens it with its default application.
    std::function<void(const std::filesystem::path&)> showFile;
    FileRevealer* revealer = nullptr;
    // Hands web links to the browser; the desktop's own by default.
    LinkLauncher* linkLauncher = nullptr;
    // The pane was made to show a pending anchor (a search hit, a link), so it takes one whatever
    // conversation the list has selected.
    bool ownsPendingAnchor = false;
};

// The conversation detail pane: the header, a divider and the content: the "Loading messages"
// spinner, the failure with "Try Again", the empty state, or the message list. It opens where
// navigation asks (a pending anchor of its own conversation, the probe launch's anchor) or at
// the newest messages, reopens in place on every new reader of the host, reads the attachment
// health for the header and registers the transcript's eight commands while it is on screen.
// GUI thread only.
class TranscriptScreen final : public QWidget {
    Q_OBJECT
public:
    TranscriptScreen(archive::ConversationSummary conversation, TranscriptScreenServices services,
                     TranscriptScreenOptions options = {}, QWidget* parent = nullptr);
    ~TranscriptScreen() override;

    // What the content area shows.
    // `nothingOnPhone`: the still-on-phone filter is on and every message was removed.
    enum class Content { loading, failed, empty, nothingOnPhone, list };
    Content content() const { return content_; }

    const archive::ConversationSummary& conversation() const { return conversation_; }
    TranscriptLoader& loader() { return *loader_; }
    TranscriptHeader* header() const { return header_; }
    // Null until the loader has rows to show.
    TranscriptMessageList* list() const { return list_; }
    ContentStatePlaceholder* placeholder() const { return placeholder_; }
    ContentStatePlaceholder* nothingOnPhonePlaceholder() const { return onPhonePlaceholder_; }
    PhonePresenceModel& presence() { return *presence_; }
    const std::optional<archive::AttachmentHealth>& health() const { return health_; }

    // Runs the opening steps again (what "Try Again" and every new reader do).
    void open();

    // The transcript's commands.
    std::vector<archive::AttachmentInfo> selectedAttachments() const;
    std::optional<QString> selectedText() const;
    std::optional<QString> selectedLink() const;
    // Both make their copies off the GUI thread and show (or say why not) when they are done.
    void quickLook(const std::vector<archive::AttachmentInfo>& attachments);
    void playLive(const archive::AttachmentInfo& attachment);
    void reveal(const std::vector<archive::AttachmentInfo>& attachments);
    void copyText();
    void copySelectedLink();
    void showOriginal();
    void showDatePicker();
    void exportConversation();
    // Quick Look of several files: shows the next (1) or the previous (-1) of them; false (nothing
    // shown) past either end or with fewer than two files. The strip under the transcript does
    // this, and so do the left and right arrow keys in the list.
    bool stepQuickLook(int by);
    // Ends the stepping; the strip goes.
    void closeQuickLook();
    // The strip with the previous and next buttons, "2 of 3" and the file's name; shown while
    // several files are open in Quick Look.
    QWidget* quickLookStrip() const { return quickLookStrip_; }
    // The files the last Quick Look or Live Photo playback showed, and the one shown now.
    const std::vector<std::filesystem::path>& quickLookURLs() const { return quickLookURLs_; }
    const std::optional<std::filesystem::path>& quickLookURL() const { return quickLookURL_; }
    // A link activated inside a message: web links open in the browser, anything else is refused.
    void openLink(const QString& link);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void takeHighlight(const archive::TranscriptAnchor& anchor);
    void followPendingAnchor();
    void jumpTo(const archive::TranscriptAnchor& anchor);
    bool ownsSelection() const;
    void followState();
    void followPresence();
    void showQuickLook();
    void drawQuickLookSymbols();
    void updateCommands();
    AttachmentViewFactory& attachmentViews();

    const archive::ConversationSummary conversation_;
    TranscriptScreenServices services_;
    TranscriptScreenOptions options_;
    std::unique_ptr<TranscriptLoader> loader_;
    std::unique_ptr<AttachmentViewFactory> ownViews_;
    std::unique_ptr<LatestReadGate> healthGate_;
    // The newest Quick Look or playback; an older one still copying is not shown.
    std::unique_ptr<LatestReadGate> quickLookGate_;
    std::unique_ptr<PhonePresenceModel> presence_;
    // Whether the loader holds the still-on-phone filter.
    bool filtersOnPhone_ = false;
    std::optional<archive::AttachmentHealth> health_;
    std::vector<std::filesystem::path> quickLookURLs_;
    std::optional<std::filesystem::path> quickLookURL_;

    TranscriptHeader* header_;
    QStackedWidget* stack_;
    ContentStatePlaceholder* placeholder_;
    ContentStatePlaceholder* onPhonePlaceholder_;
    TranscriptMessageList* list_ = nullptr;
    QWidget* quickLookStrip_ = nullptr;
    // The preview window's stepping is followed (connected once).
    bool previewFollowed_ = false;
    Content content_ = Content::loading;
    std::vector<CommandHandler*> handlers_;
};

}  // namespace cobaltmere::app
