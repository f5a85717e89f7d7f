/*
 * Words a permission deviation as one sentence, with the stream operator reusing description().
 */
#include "Archive/PermissionDeviation.h"

#include <ostream>
#include <sstream>

namespace cobaltmere::archive {

std::string PermissionDeviation::description() const {
    std::ostringstream text;
    // std::oct stays set for both modes, so 0755 prints as 755.
    text << (relativePath.empty() ? "archive folder" : relativePath) << " has mode " << std::oct << actual
         << ", expected " << expected;
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const PermissionDeviation& deviation) {
    return out << deviation.description();
}

}  // namespace cobaltmere::archive
