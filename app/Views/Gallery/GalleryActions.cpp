/*
 * Composes the messages for exporting and playing attachments, and reads a gallery position from
 * the launch arguments. The texts depend only on their arguments and the locale, while the launch
 * choice keeps one flag for the whole process.
 */
#include "Views/Gallery/GalleryActions.h"

#include "Views/Counted.h"

#include <QLocale>

#include <charconv>

namespace cobaltmere::app {

namespace {
bool launchSelectionConsumed = false;
}

QString GalleryActions::chooserMessage(std::size_t count) {
    if (count == 1) return QStringLiteral("Choose a folder for the attachment.");
    return QStringLiteral("Choose a folder for the ") + QLocale().toString(static_cast<qulonglong>(count)) +
           QStringLiteral(" attachments.");
}

Toast GalleryActions::exportToast(const archive::AttachmentExport::Result& result, const std::filesystem::path& folder) {
    std::int64_t count = 0;
    // An entry with a `companionName` is passed over, so a photo exported with its motion file
    // counts as 1.
    for (const auto& exported : result.exported)
        if (!exported.companionName) ++count;
    auto folderPath = folder;
    // A path ending in a separator has an empty file name: "/tmp/Photos/" is first cut to
    // "/tmp/Photos", which gives "Photos".
    if (!folderPath.has_filename()) folderPath = folderPath.parent_path();
    const QString text = QStringLiteral("Exported ") + counted(count, QStringLiteral("attachment"), QStringLiteral("attachments")) +
                         QStringLiteral(" to ") + QString::fromStdString(folderPath.filename().string());
    if (result.failures.empty()) return Toast(text, Toast::Kind::success, 4);
    QString more;
    // Three failures give the first one's description and " and 2 more".
    if (result.failures.size() > 1) more = QStringLiteral(" and ") + QString::number(result.failures.size() - 1) + QStringLiteral(" more");
    return Toast(text + QStringLiteral(". Not exported: ") + QString::fromStdString(result.failures.front().description()) + more +
                     QStringLiteral("."),
                 Toast::Kind::failure, 8);
}

QString GalleryActions::noMotionText(bool isLivePhoto) {
    return isLivePhoto ? QStringLiteral("The motion of this Live Photo is not in the archive. Keep it on the iPhone and import the backup again.")
                       : QStringLiteral("That attachment is not a Live Photo.");
}

std::optional<std::int64_t> GalleryActions::consumeLaunchSelection(const std::vector<std::string>& arguments, bool isProbeLaunch,
                                                                   bool isTesting) {
    if (launchSelectionConsumed || !isProbeLaunch || isTesting) return std::nullopt;
    // Set before the arguments are looked at, so a missing or malformed position uses up the one
    // chance too.
    launchSelectionConsumed = true;
    // Stopping one short leaves out an option with no value after it, and `index + 1` cannot wrap
    // below zero on an empty list as `size() - 1` would.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] != "-cobaltmere.gallerySelect") continue;
        std::string_view text = arguments[index + 1];
        // `from_chars` takes no leading plus, so it is removed: "+7" gives 7. The second check
        // refuses "+-7", which would otherwise pass as -7.
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
            if (!text.empty() && text.front() == '-') return std::nullopt;
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be the number: "12x" stops early and is refused, as is a value too
        // large for 64 bits. "-3" passes, so the caller must check the range.
        if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

void GalleryActions::resetLaunchSelectionForTesting() { launchSelectionConsumed = false; }

}  // namespace cobaltmere::app
