#pragma once

#include <QString>

#include <filesystem>

namespace cobaltmere::app {

// The file system's own bytes for a path Qt hands over (a file dialog's choice). Qt decodes a
// name that is not UTF-8 with replacement characters, so such a name no longer opens; each
// such part is found again among its folder's entries by the name Qt would show for it. A part
// that matches no entry, or more than one, is kept as Qt spelled it. Touches the file system;
// safe on any thread.
std::filesystem::path localPath(const QString& name);

}  // namespace cobaltmere::app
