/*
 * Locates the Messages folder, finds out whether its database can be read, and maps recorded
 * attachment paths into the folder. The folder path is normalised once at construction, and the
 * other methods build on that stored form. Attachment mapping works on text alone and does not
 * check that the file exists.
 */
#include "MessageSource/Readers/MacMessagesFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace cobaltmere::messagesource {

namespace {

std::filesystem::path standardised(const std::filesystem::path& url) {
    // Normalising keeps a trailing slash as an empty last component, which would make two
    // spellings of one folder unequal. "/a/./b/" becomes "/a/b/" and then "/a/b"; the root is left
    // as it is.
    std::filesystem::path normal = url.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size. The entry's strings
    // live in this buffer, so the result is copied into a path before returning.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

MacMessagesFolder::MacMessagesFolder(const std::filesystem::path& url) : url_(standardised(url)) {}

MacMessagesFolder MacMessagesFolder::standard() {
    return MacMessagesFolder(homeFolder() / "Library" / "Messages");
}

MacMessagesFolder::Access MacMessagesFolder::access() const {
    int descriptor = ::open(database().c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return Access::readable;
    }
    // Saved at once, because later calls may overwrite errno.
    int openError = errno;
    if (openError == EPERM || openError == EACCES) return Access::needsFullDiskAccess;

    // The open failed for a reason other than permission. If the folder can be listed, the
    // database counts as absent; otherwise stat separates an existing folder from a missing one.
    if (DIR* listing = ::opendir(url_.c_str())) {
        ::closedir(listing);
        return Access::noDatabase;
    }
    struct stat status {};
    return ::stat(url_.c_str(), &status) == 0 ? Access::needsFullDiskAccess : Access::noDatabase;
}

std::optional<std::filesystem::path> MacMessagesFolder::attachmentURL(const std::optional<std::string>& filename) const {
    if (!filename || filename->empty()) return std::nullopt;
    static constexpr std::string_view homePrefix = "~/Library/Messages/";
    static constexpr std::string_view anyUserFolder = "/Library/Messages/";

    std::string_view rest;
    std::string_view name = *filename;
    if (name.starts_with(homePrefix)) {
        rest = name.substr(homePrefix.size());
    } else if (name.starts_with('/')) {
        // Cuts after the first match, so "/Users/x/Library/Messages/Attachments/1.jpg" leaves
        // "Attachments/1.jpg" whatever the home folder was.
        std::size_t found = name.find(anyUserFolder);
        if (found == std::string_view::npos) return std::nullopt;
        rest = name.substr(found + anyUserFolder.size());
    } else {
        return std::nullopt;
    }

    std::filesystem::path result = url_;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = rest.find('/', start);
        std::string_view piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty remainder, a doubled slash and a trailing slash all show up here as an empty
        // piece.
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        // A piece contains no slash, so this appends; an absolute operand would replace the whole
        // path.
        result /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return result;
}

}  // namespace cobaltmere::messagesource
