/*
 * Maps windows to identifiers and back by position: the enum value is the index into one array, so
 * both must keep the same order and length.
 */
#include "App/ApplicationWindow.h"

#include <array>

namespace cobaltmere::app {

namespace {
constexpr std::array<std::string_view, 4> kRawValues = {"main", "about", "settings", "help"};
}

std::string_view rawValue(ApplicationWindow window) { return kRawValues.at(static_cast<std::size_t>(window)); }

std::optional<ApplicationWindow> applicationWindowFromRaw(std::string_view raw) {
    for (std::size_t index = 0; index < kRawValues.size(); ++index) {
        if (kRawValues[index] == raw) return static_cast<ApplicationWindow>(index);
    }
    return std::nullopt;
}

}  // namespace cobaltmere::app
