#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::archive {

// The lines one after another with `separator` between each two (an integrity check's
// findings in one sentence, say); the empty text for no lines.
inline std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text += separator;
        text += lines[index];
    }
    return text;
}

}  // namespace cobaltmere::archive
