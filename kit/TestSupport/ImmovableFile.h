#pragma once

#include <filesystem>

namespace cobaltmere::testsupport {

// Sets the immutable flag of a file, which not even root may remove or change, for as long as
// the object lives (or until clear()). Where the file system keeps no such flag nothing is set,
// and isSet() says so: a test that needs it skips.
class ImmovableFile {
public:
    explicit ImmovableFile(std::filesystem::path file);
    ~ImmovableFile();
    ImmovableFile(const ImmovableFile&) = delete;
    ImmovableFile& operator=(const ImmovableFile&) = delete;

    // Clears the flag now, so the file can be removed again.
    void clear();
    bool isSet() const { return set_; }

private:
    bool flag(bool on);
    const std::filesystem::path file_;
    bool set_ = false;
};

}  // namespace cobaltmere::testsupport
