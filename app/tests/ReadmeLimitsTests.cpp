// The README tells a Linux owner what the program does not do here, and what stands in for it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

std::string readmeText() {
    std::ifstream in(std::string(COBALTMERE_SOURCE_ROOT) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The section's list items, each with its continuation lines joined by spaces.
std::vector<std::string> limitsListed(const std::string& readme) {
    const std::string heading = "## What it does not do here\n";
    const auto start = readme.find(heading);
    if (start == std::string::npos) return {};
    const auto end = readme.find("\n## ", start + heading.size());
    std::istringstream section(readme.substr(start + heading.size(), end - start - heading.size()));
    std::vector<std::string> items;
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("- ")) {
            items.push_back(line.substr(2));
        } else if (line.starts_with("  ") && !items.empty()) {
            items.back() += " " + line.substr(2);
        }
    }
    return items;
}

TEST(Readme, SaysWhatItDoesNotDoHereAndEachStandIn) {
    const std::vector<std::string> items = limitsListed(readmeText());
    // What each line must be about, and the stand-in it must name.
    const struct {
        const char* about;
        const char* standIn;
    } limits[] = {
        {"live capture", "copied Messages folder"},
        {"Contacts", "folder of vCards"},
        {"Microsoft 365 sign-in and no crash reports", "a build with a registration and an endpoint"},
        {"installing of updates", "installed by the package manager"},
        {"web sign-in session", "the program's own window"},
    };
    ASSERT_EQ(items.size(), std::size(limits));
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.about);
        int found = 0;
        for (const std::string& item : items) {
            if (item.find(limit.about) == std::string::npos) continue;
            ++found;
            EXPECT_NE(item.find(limit.standIn), std::string::npos) << item;
        }
        EXPECT_EQ(found, 1);
    }
}

}  // namespace
}  // namespace cobaltmere::app
