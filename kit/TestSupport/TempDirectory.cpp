/*
 * Gives tests a throwaway folder plus small helpers that write, read and inspect files by path.
 * The helpers keep no state and work on any path, inside such a folder or not. Writing and reading
 * report failure by throwing, while the inspecting helpers answer with a marker value or a shorter
 * list.
 */
#include "TestSupport/TempDirectory.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace cobaltmere::testsupport {

TempDirectory::TempDirectory(std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy of the
    // pattern.
    std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("could not create a temporary folder");
    }
    path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // could not be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open also fails the write, so this one check covers both.
    if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + path.string());
    std::ostringstream contents;
    // An empty file makes this insertion set failbit on `contents`, which is not checked, so the
    // result is simply "".
    contents << in.rdbuf();
    return contents.str();
}

std::uint16_t modeOf(const std::filesystem::path& path) {
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) return 0xFFFF;
    // The mask drops the file type: 0100644 becomes 0644. Results stay at or below 0x0FFF, so
    // 0xFFFF cannot be a real mode.
    return static_cast<std::uint16_t>(attributes.st_mode & 07777);
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened ends the loop at once, and an error midway keeps the names
    // read so far. Iteration order is unspecified, hence the sort below.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace cobaltmere::testsupport
