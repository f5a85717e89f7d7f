#pragma once

#include "Archive/Export/ConversationExporter.h"
#include "Archive/Reader/ReaderModels.h"
#include "Views/Conversations/ConversationExporter.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

class ArchiveHost;
class ReadExecutor;
class SettingsStore;
class ToastCenter;

// The application side of exporting one conversation: asks where and in which format (a save
// dialog whose Format list offers the web page, PDF and JSON), remembers the format in the
// settings store under "export.format" (0, 1, 2) when the owner confirms, and writes the export
// off the GUI thread with one progress toast ("Exporting <name>") that the one outcome toast
// replaces. A PDF is printed from the web page written into a private staging folder in the
// runtime folder, its attachments copied into one in the private cache (archive::StagingFolder:
// 0700, files 0600), both removed before the outcome is shown.
// GUI thread only.
class ConversationExport final : public ConversationExporter {
public:
    enum class Format { html = 0, pdf = 1, json = 2 };

    struct Choice {
        std::filesystem::path file;
        Format format = Format::html;
    };
    // Asks the owner where to export `conversation`, starting at `initial`; nothing when the
    // owner cancels.
    using Chooser = std::function<std::optional<Choice>(const archive::ConversationSummary& conversation,
                                                        Format initial)>;

    static constexpr const char* formatKey = "export.format";

    // The open archive's reader, or null while none is open.
    using ReaderSource = std::function<std::shared_ptr<archive::ArchiveReader>()>;

    // Exports from the host's reader. `window` parents the dialog.
    ConversationExport(ArchiveHost& host, SettingsStore& settings, ToastCenter& toasts, QWidget* window);
    // Without a chooser, the save dialog of makeDialog() asks.
    ConversationExport(ReaderSource reader, SettingsStore& settings, ToastCenter& toasts, QWidget* window,
                       Chooser chooser, ReadExecutor& executor);

    // An archive is open.
    bool canExport() const override;
    // Asks, stores the format, shows the progress toast and starts the export. Does nothing
    // while no archive is open or when the owner cancels.
    void exportConversation(const archive::ConversationSummary& conversation) override;

    // Writes the export of `conversation` to `file` in `format` and shows the outcome toast.
    void start(const archive::ConversationSummary& conversation,
               std::shared_ptr<archive::ArchiveReader> reader, Format format, const std::filesystem::path& file);

    // The format stored under "export.format": 1 PDF, 2 JSON, anything else the web page.
    static Format storedFormat(const SettingsStore& settings);
    // The suggested file name: "/" and ":" made "-", white space trimmed, "Conversation" when
    // nothing is left, at most 120 characters as people count them.
    static QString exportName(const archive::ConversationSummary& conversation);
    // "Exported 1,204 messages as <what> with 37 attachments. 1 attachment was not copied".
    static QString summary(const archive::ConversationExporter::HTMLResult& result, const QString& what);
    // The PDF's header: the name, " · " and the first and last day, or the name alone.
    static QString header(const QString& name, const std::optional<archive::ArchiveDate>& first,
                          const std::optional<archive::ArchiveDate>& last);
    // The save dialog: "Export Conversation", button "Export", the Format list with the
    // format's entry chosen and its suffix, and the export name filled in. Not shown.
    static QFileDialog* makeDialog(const archive::ConversationSummary& conversation, Format format,
                                   QWidget* parent);
    // The format of a dialog's chosen Format entry.
    static Format formatOf(const QFileDialog& dialog);
    // The file an export in `format` is written to: `file` when it ends in the format's suffix,
    // else with the suffix of another format replaced ("Trip.pdf" as JSON is "Trip.json"),
    // else with the format's suffix added ("Trip.v2" is "Trip.v2.json").
    static std::filesystem::path fileFor(const std::filesystem::path& file, Format format);

private:
    ReaderSource reader_;
    SettingsStore& settings_;
    ToastCenter& toasts_;
    QWidget* window_;
    Chooser chooser_;
    ReadExecutor& executor_;
};

}  // namespace cobaltmere::app
