/*
 * Turns a name as Qt shows it back into the path on disk. Bytes that are not valid UTF-8 are shown
 * as U+FFFD, and encoding that again spells a different name. localPath keeps the plain spelling
 * when it has no such character or exists; otherwise it walks the parts and searches the folder
 * reached so far for the real entry.
 */
#include "Support/LocalPaths.h"

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::app {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isThere(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow links, so a link whose target is gone still counts as there.
    return ::lstat(path.c_str(), &status) == 0;
}

std::string encoded(const QString& name) {
    const QByteArray bytes = QFile::encodeName(name);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The one entry of `folder` that Qt would show as `shown`; none when no entry or several do.
std::optional<std::string> entryShownAs(const std::filesystem::path& folder, const std::string& shown) {
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing) return std::nullopt;
    std::optional<std::string> found;
    bool ambiguous = false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (encoded(QFile::decodeName(QByteArray(name.data(), static_cast<qsizetype>(name.size())))) != shown) continue;
        if (found) ambiguous = true;
        found = std::string(name);
    }
    ::closedir(listing);
    // Two entries that differ only in their invalid bytes look the same when shown, so neither is
    // picked.
    return ambiguous ? std::nullopt : found;
}

}  // namespace

std::filesystem::path localPath(const QString& name) {
    const std::filesystem::path spelled(encoded(name));
    if (spelled.native().find(kReplacementCharacter) == std::string::npos || isThere(spelled)) return spelled;
    std::filesystem::path result;
    for (const std::filesystem::path& part : spelled) {
        const std::string& text = part.native();
        if (text.find(kReplacementCharacter) != std::string::npos && !isThere(result / part)) {
            if (const std::optional<std::string> entry = entryShownAs(result, text)) {
                result /= *entry;
                continue;
            }
        }
        // A part with no single match stays as spelled, so the result may name nothing on disk.
        result /= part;
    }
    return result;
}

}  // namespace cobaltmere::app
