/*
 * Builds the paths that depend on an argument; a digest starting with "abcd" lands under ab/cd,
 * which spreads stored files over many folders.
 */
#include "Archive/ArchiveLayout.h"

#include <string>

namespace cobaltmere::archive {

std::filesystem::path ArchiveLayout::blob(const messagesource::SHA256Digest& digest) const {
    const std::string& hex = digest.hex();
    return blobStore() / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

std::filesystem::path ArchiveLayout::preMigrationCopy(int version) const {
    return root_ / ("archive.sqlite.pre-v" + std::to_string(version) + ".bak");
}

}  // namespace cobaltmere::archive
