#pragma once

#include <stdexcept>
#include <string>

namespace cobaltmere::messagesource {

// Why a binary property list or a keyed archive could not be read. `reason()` is the short
// lower-case text ("nesting too deep", "object reference 7 out of range"); `what()` is
// "property list malformed: " followed by it. The backup reader re-raises it as its own
// malformed-property-list error carrying `reason()`.
class PropertyListError : public std::runtime_error {
public:
    explicit PropertyListError(const std::string& reason);

    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

}  // namespace cobaltmere::messagesource
