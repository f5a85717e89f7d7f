// The README tells a Linux owner what the program does not do here, and what stands in for it.
#include "Integrations/CrashReporter.h"

#include <QVariantMap>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

std::string sourceText(const std::string& path) {
    std::ifstream in(std::string(COBALTMERE_SOURCE_ROOT) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readmeText() { return sourceText("README.md"); }

// The section under `heading` ("## …"), up to the next one.
std::string section(const std::string& readme, const std::string& heading) {
    const auto start = readme.find(heading + "\n");
    if (start == std::string::npos) return {};
    const auto end = readme.find("\n## ", start + heading.size());
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The names of the cache variables and options `cmake` declares that start with `prefix`.
std::vector<std::string> declaredOptions(const std::string& cmake, const std::string& prefix) {
    std::vector<std::string> names;
    for (const std::string opening : {"set(", "option("}) {
        for (auto at = cmake.find(opening + prefix); at != std::string::npos; at = cmake.find(opening + prefix, at + 1)) {
            const auto begin = at + opening.size();
            const auto end = cmake.find_first_of(" )\n", begin);
            const std::string name = cmake.substr(begin, end - begin);
            // "…_VALUE" is what CMake makes of an option, never set by a builder.
            if (!name.ends_with("_VALUE") && cmake.find("CACHE", end) < cmake.find('\n', end)) names.push_back(name);
            if (opening == "option(") names.push_back(name);
        }
    }
    return names;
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

// A builder who wants updates, crash reports or the Microsoft 365 sign-in finds every option the
// build needs for it, not one of several: each cache option CMake declares for those services.
TEST(Readme, NamesEveryOptionTheServicesNeed) {
    const std::string options = section(readmeText(), "## Options of a build with the services");
    ASSERT_FALSE(options.empty());
    const std::string cmake = sourceText("app/CMakeLists.txt") + sourceText("kit/CMakeLists.txt");
    std::vector<std::string> needed;
    for (const char* prefix : {"COBALTMERE_CRASH_REPORTING_", "COBALTMERE_UPDATE_", "COBALTMERE_M365_"}) {
        const std::vector<std::string> declared = declaredOptions(cmake, prefix);
        EXPECT_FALSE(declared.empty()) << prefix;
        needed.insert(needed.end(), declared.begin(), declared.end());
    }
    // A crash report names its release by the source commit, which a build outside git is given.
    needed.push_back("COBALTMERE_SOURCE_COMMIT");
    for (const std::string& name : needed) EXPECT_NE(options.find(name), std::string::npos) << name;
    EXPECT_NE(options.find("COBALTMERE_UPDATE_PUBLIC_KEY"), std::string::npos);
    EXPECT_NE(options.find("COBALTMERE_UPDATE_FEED_URL"), std::string::npos);

    // The provider it names is the one reports are sent with: a build given it, and valid values
    // for the rest, has crash reports.
    const std::string given = "-DCOBALTMERE_CRASH_REPORTING_PROVIDER=";
    const auto at = options.find(given);
    ASSERT_NE(at, std::string::npos);
    const auto end = options.find('`', at);
    const QString provider = QString::fromStdString(options.substr(at + given.size(), end - at - given.size()));
    const QVariantMap info{{"CrashReportingDSN", "key@reports.example.com/1"},
                           {"CrashReportingProvider", provider},
                           {"CrashReportingEnvironment", "production"},
                           {"CobaltmereSourceCommit", QString(40, QLatin1Char('a'))},
                           {"CFBundleShortVersionString", "0.1.5"},
                           {"CFBundleVersion", "015"}};
    EXPECT_TRUE(CrashReports::configuration(info).has_value()) << provider.toStdString();
}

}  // namespace
}  // namespace cobaltmere::app
