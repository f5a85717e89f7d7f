/*
 * Lays out a Messages folder on disk for tests and hands out the builder that fills its database.
 * The constructor makes the folder first, because database() later places chat.db inside it.
 * addFile() asks fileFor() for the place on disk, writes the content there and then gives the file
 * its time through setModified().
 */
#include "TestSupport/MacMessagesFolderBuilder.h"

#include "TestSupport/TempDirectory.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace cobaltmere::testsupport {

MacMessagesFolderBuilder::MacMessagesFolderBuilder(const std::filesystem::path& home)
    : folder_(home / "Library" / "Messages") {
    std::filesystem::create_directories(folder_);
}

MessagesDatabaseBuilder& MacMessagesFolderBuilder::database() {
    // Later calls get the same builder, so rows added through separate calls land in one database.
    if (!database_) database_ = std::make_unique<MessagesDatabaseBuilder>(folder_ / "chat.db");
    return *database_;
}

std::filesystem::path MacMessagesFolderBuilder::fileFor(std::string_view relative) const {
    return folder_ / "Attachments" / relative;
}

std::string MacMessagesFolderBuilder::addFile(std::string_view relative, std::string_view content,
                                              std::chrono::system_clock::time_point modified) {
    const std::filesystem::path file = fileFor(relative);
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, content);
    // The time is set after the content, since writing would move it to now again.
    setModified(file, modified);
    return "~/Library/Messages/Attachments/" + std::string(relative);
}

std::chrono::system_clock::time_point MacMessagesFolderBuilder::longAgo() {
    return std::chrono::system_clock::now() - std::chrono::hours(24);
}

void setModified(const std::filesystem::path& file, std::chrono::system_clock::time_point modified) {
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since1970);
    // The first entry is the access time, which UTIME_OMIT leaves alone. The second splits the
    // time into whole seconds and the rest: 1,500 ms after 1970 becomes tv_sec 1 and tv_nsec
    // 500,000,000.
    const std::array<timespec, 2> times{
        timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        timespec{.tv_sec = static_cast<time_t>(seconds.count()), .tv_nsec = static_cast<long>((since1970 - seconds).count())}};
    if (::utimensat(AT_FDCWD, file.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the modification time of " + file.string());
    }
}

}  // namespace cobaltmere::testsupport
