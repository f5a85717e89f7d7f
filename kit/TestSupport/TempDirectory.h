#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object is destroyed. Each instance is unique, so tests may run in parallel processes.
class TempDirectory {
public:
    explicit TempDirectory(std::string_view prefix = "cobaltmere-test");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, replacing it; throws std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFile(const std::filesystem::path& path);
// The permission bits of a file or folder itself (not what a link points to); 0xFFFF when it
// cannot be read.
std::uint16_t modeOf(const std::filesystem::path& path);
// The names in a folder, sorted; none when there is no such folder.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace cobaltmere::testsupport
