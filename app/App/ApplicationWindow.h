#pragma once

#include <optional>
#include <string_view>

namespace cobaltmere::app {

// The application's four single windows, by identifier.
enum class ApplicationWindow { main, about, settings, help };

// "main", "about", "settings", "help".
std::string_view rawValue(ApplicationWindow window);
std::optional<ApplicationWindow> applicationWindowFromRaw(std::string_view raw);

}  // namespace cobaltmere::app
