/*
 * Checks how launch arguments decide where the app keeps its settings and archive, and how the
 * settings store reads, guards and writes its JSON file. Arguments go through
 * CobaltmereStorage::redirect, and the resulting Redirect is handed to archiveRoot for a path or
 * to resolvedDefaults for an open store. The later tests build SettingsStore directly on a file in
 * a temporary folder. Paths come from HOME, XDG_CONFIG_HOME and XDG_DATA_HOME, which belong to the
 * whole process, so a test that changes one must put it back before the next test runs.
 */
#include "AppTestEnvironment.h"

#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"

#include "TestSupport/TempDirectory.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace cobaltmere::app {
namespace {

using Redirect = CobaltmereStorage::Redirect;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;

// Passed to redirect as the app's own domain. The owner's settings file has the same name with
// .json added, which is why a suite may not be called this.
const std::string kBundle = "app.cobaltmere.Cobaltmere";

// The variable must be set, because a path cannot be built from the null pointer getenv returns
// for a missing one.
std::filesystem::path environmentPath(const char* name) {
    return std::filesystem::path(std::getenv(name));
}

// Puts a program path in front, as in a real argument list, so launch({}) is a list of one element
// and not an empty one.
std::vector<std::string> launch(std::initializer_list<std::string> arguments) {
    std::vector<std::string> result{"/usr/bin/cobaltmere"};
    result.insert(result.end(), arguments);
    return result;
}

// Points $XDG_CONFIG_HOME at a fresh folder for one test, so suites and the owner's file start
// out absent whatever ran before in this process.
class ScratchConfigFolder {
public:
    // The old value is copied into saved_ before setenv runs, since setenv may invalidate the
    // pointer getenv returned. XDG_CONFIG_HOME must already be set.
    ScratchConfigFolder() : saved_(std::getenv("XDG_CONFIG_HOME")) { ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1); }
    // The destructor body runs before the members are destroyed, so the variable stops pointing at
    // folder_ before that folder object goes away.
    ~ScratchConfigFolder() { ::setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }
    // Only names the folder. Tests that place files in it beforehand must create it themselves.
    std::filesystem::path settingsFolder() const { return folder_.path() / "Cobaltmere"; }

private:
    TempDirectory folder_;
    std::string saved_;
};

// One row of the table below: the arguments, the suite name they must yield, and the error
// expected. A suite of nullopt means the whole redirect must equal Redirect::none().
struct RedirectCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> suite;
    const char* logged;  // a phrase the error line must hold, or nullptr for no error line
};

TEST(ProbeRedirect, FollowsTheSuiteRules) {
    // Parentheses matter here: they give 64 copies of 'a', while braces would give a string of two
    // characters.
    const std::string longest(64, 'a');
    // An argument that starts with a dash is not taken as a value. So in "suite, archive, /tmp/a"
    // the suite has no value but the archive does, which yields the archive error. The suite name
    // also becomes a folder name, where "." and ".." would lead elsewhere, while "..." is an
    // ordinary name. The comparison with the bundle identifier is case-sensitive.
    const RedirectCase cases[] = {
        {"no arguments", launch({}), std::nullopt, nullptr},
        {"suite as the last argument", launch({"-cobaltmere.defaultsSuite"}), std::nullopt, nullptr},
        {"suite followed by an empty argument", launch({"-cobaltmere.defaultsSuite", ""}), std::nullopt, nullptr},
        {"suite followed by the archive argument",
         launch({"-cobaltmere.defaultsSuite", "-cobaltmere.archive", "/tmp/a"}), std::nullopt,
         "-cobaltmere.archive was given without -cobaltmere.defaultsSuite; ignoring it. A scratch archive with the "
         "owner's real preferences is not a scratch run."},
        {"64 allowed characters", launch({"-cobaltmere.defaultsSuite", longest}), longest, nullptr},
        {"every allowed kind of character", launch({"-cobaltmere.defaultsSuite", "Probe_1.a-Z"}), "Probe_1.a-Z", nullptr},
        {"65 characters", launch({"-cobaltmere.defaultsSuite", longest + "a"}), std::nullopt,
         "ignoring unusable defaults suite name"},
        {"a space", launch({"-cobaltmere.defaultsSuite", "probe one"}), std::nullopt,
         "ignoring unusable defaults suite name 'probe one'"},
        {"a non-ASCII letter", launch({"-cobaltmere.defaultsSuite", "caf\xC3\xA9"}), std::nullopt,
         "ignoring unusable defaults suite name"},
        {"a single dot", launch({"-cobaltmere.defaultsSuite", "."}), std::nullopt,
         "ignoring unusable defaults suite name '.'"},
        {"two dots", launch({"-cobaltmere.defaultsSuite", ".."}), std::nullopt,
         "ignoring unusable defaults suite name '..'"},
        {"three dots", launch({"-cobaltmere.defaultsSuite", "..."}), "...", nullptr},
        {"a slash", launch({"-cobaltmere.defaultsSuite", "a/b"}), std::nullopt, "ignoring unusable defaults suite name"},
        {"the bundle identifier", launch({"-cobaltmere.defaultsSuite", kBundle}), std::nullopt,
         "refusing a defaults suite equal to the app's own domain ('app.cobaltmere.Cobaltmere')"},
        {"the bundle identifier in other case", launch({"-cobaltmere.defaultsSuite", "app.cobaltmere.cobaltmere"}),
         "app.cobaltmere.cobaltmere", nullptr},
        {"first of two suites has no value",
         launch({"-cobaltmere.defaultsSuite", "-x", "-cobaltmere.defaultsSuite", "second"}), std::nullopt, nullptr},
        {"archive without a suite", launch({"-cobaltmere.archive", "/tmp/scratch"}), std::nullopt,
         "-cobaltmere.archive was given without -cobaltmere.defaultsSuite; ignoring it."},
    };
    for (const RedirectCase& item : cases) {
        SCOPED_TRACE(item.name);
        // Captured anew for each row, so an error logged for one row cannot satisfy or spoil the
        // check of the next.
        testing::CapturedLog log;
        const Redirect redirect = CobaltmereStorage::redirect(item.arguments, kBundle);
        EXPECT_EQ(redirect.suiteName, item.suite);
        if (!item.suite) {
            // Comparing the whole value also catches an archive path left behind when the suite
            // was missing or refused.
            EXPECT_EQ(redirect, Redirect::none());
        }
        if (item.logged) {
            // A substring search, so a row may give just the start of the message.
            EXPECT_NE(log.text().find(std::string("error [storage] ") + item.logged), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(ProbeRedirect, ArchivePathsAreExpandedAndStandardised) {
    const std::filesystem::path home = environmentPath("HOME");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // For "~/Probes/../Scratch//Archive/" the tilde becomes HOME, "Probes/.." cancels out, and the
    // doubled and final slashes go, leaving HOME/Scratch/Archive. A relative path is taken from
    // the current folder. The "~root" row needs a machine where root's home is /root.
    const struct {
        const char* given;
        std::filesystem::path expected;
    } cases[] = {
        {"~/Probes/../Scratch//Archive/", home / "Scratch/Archive"},
        {"~", home},
        {"~root/x/./y", "/root/x/y"},
        {"relative/../folder", std::filesystem::path(here) / "folder"},
        {"/tmp/a/../b", "/tmp/b"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.given);
        const Redirect redirect =
            CobaltmereStorage::redirect(launch({"-cobaltmere.defaultsSuite", "s", "-cobaltmere.archive", item.given}), kBundle);
        // Must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(redirect.archiveRoot);
        EXPECT_EQ(*redirect.archiveRoot, item.expected);
        // A path given explicitly is used as it is: neither the suite name "s" nor "Archive" is
        // added to it.
        EXPECT_EQ(CobaltmereStorage::archiveRoot(redirect), item.expected);
    }
}

TEST(ProbeRedirect, DefaultArchiveRootsLiveInTheDataFolder) {
    const std::filesystem::path data = environmentPath("XDG_DATA_HOME");
    EXPECT_EQ(CobaltmereStorage::archiveRoot(Redirect::none()), data / "Cobaltmere" / "Archive");
    // With a suite but no archive argument, the suite name picks the folder, so probes with
    // different suites do not share an archive.
    const Redirect probe = CobaltmereStorage::redirect(launch({"-cobaltmere.defaultsSuite", "S"}), kBundle);
    EXPECT_EQ(CobaltmereStorage::archiveRoot(probe), data / "Cobaltmere Probes" / "S" / "Archive");
    // Nothing is made on disk.
    EXPECT_FALSE(std::filesystem::exists(data / "Cobaltmere Probes"));

    // Copied into a string before the variable is changed. The check below is an EXPECT, so a
    // failure still reaches the line that restores the value.
    const std::string saved = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored as the XDG rules say
    EXPECT_EQ(CobaltmereStorage::archiveRoot(Redirect::none()),
              environmentPath("HOME") / ".local/share/Cobaltmere/Archive");
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(ProbeRedirect, ThisProcessIsATestRunWithoutASuite) {
    // The test program is started without a suite, so it is no probe launch; as a test run it
    // keeps its settings in the test host's suite, apart from the owner's (scratch) file.
    const auto arguments = CobaltmereStorage::processArguments();
    // front() on an empty vector is undefined, so the test has to stop here if there are no
    // arguments.
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments.front().find("cobaltmere_app_tests"), std::string::npos);
    EXPECT_EQ(CobaltmereStorage::current(), Redirect::none());
    // Both calls must return the same object, not two stores open on one file.
    EXPECT_EQ(&CobaltmereStorage::defaults(), &CobaltmereStorage::defaults());
    EXPECT_EQ(CobaltmereStorage::defaults().file(),
              environmentPath("XDG_CONFIG_HOME") / "Cobaltmere" / "cobaltmere-test-host.json");
}

TEST(TestHostSuite, ATestRunKeepsItsSettingsApartFromTheOwners) {
    // Declared first and so destroyed last: the test lets go of its stores while the scratch
    // folder is still in place.
    const ScratchConfigFolder config;
    const std::filesystem::path folder = config.settingsFolder();
    std::filesystem::create_directories(folder);
    const std::string ownersText = "{\"navigation.section\": \"imports\"}";
    writeFile(folder / "app.cobaltmere.Cobaltmere.json", ownersText);

    // The last argument says whether this is a test run. With true and no suite, the test host's
    // file is chosen.
    const auto store = CobaltmereStorage::resolvedDefaults(Redirect::none(), launch({}), true);
    EXPECT_EQ(store->file(), folder / "cobaltmere-test-host.json");
    // The owner's file has "imports" under this key, so an absent value shows that file was not
    // consulted.
    EXPECT_EQ(store->value("navigation.section"), std::nullopt);
    store->set("navigation.section", "links");
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(readFile(folder / "app.cobaltmere.Cobaltmere.json"), ownersText);
    // Asking again while the store is held returns the same object, so two callers cannot
    // overwrite each other's file.
    EXPECT_EQ(CobaltmereStorage::resolvedDefaults(Redirect::none(), launch({}), true), store);

    // A probe launch under a test runner keeps its own suite; outside one, the owner's file.
    const Redirect probe = CobaltmereStorage::redirect(launch({"-cobaltmere.defaultsSuite", "probe-tested"}), kBundle);
    // launch({}) carries no suite argument, so the suite can only come from the redirect, and it
    // takes precedence over the test-run flag.
    EXPECT_EQ(CobaltmereStorage::resolvedDefaults(probe, launch({}), true)->file(), folder / "probe-tested.json");
    EXPECT_EQ(CobaltmereStorage::resolvedDefaults(Redirect::none(), launch({}), false)->file(),
              folder / "app.cobaltmere.Cobaltmere.json");
}

TEST(ProbeRedirect, ValueLooksOnlyAtTheFirstOccurrence) {
    EXPECT_EQ(CobaltmereStorage::value("-k", launch({"-k", "one", "-k", "two"})), "one");
    // "-v" starts with a dash, so the first "-k" has no value. The search ends there and does not
    // go on to "two".
    EXPECT_EQ(CobaltmereStorage::value("-k", launch({"-k", "-v", "-k", "two"})), std::nullopt);
    EXPECT_EQ(CobaltmereStorage::value("-k", launch({"x", "-k"})), std::nullopt);
}

TEST(ProbeRedirect, LaunchArgumentsAreRegisteredIntoTheProbeSuite) {
    const ScratchConfigFolder config;
    const Redirect probe = CobaltmereStorage::redirect(launch({"-cobaltmere.defaultsSuite", "registered"}), kBundle);
    // Arguments are read as pairs, and the key loses its one leading dash. "-flag" is followed by
    // "-other" and gets no value, while "-other v" registers "other". "--not-a-key" would leave a
    // key that still starts with a dash, so it is passed over.
    const auto arguments = launch({"-cobaltmere.defaultsSuite", "registered", "-import.autoImport", "YES",
                                   "-layout.listColumnWidth", "400", "--not-a-key", "x", "-flag", "-other", "v"});
    const auto suite = CobaltmereStorage::resolvedDefaults(probe, arguments);
    EXPECT_EQ(suite->file(), config.settingsFolder() / "registered.json");
    // The argument arrived as the text "YES" and is read as a boolean only on request, as is "400"
    // as a number below.
    EXPECT_EQ(suite->boolean("import.autoImport"), true);
    EXPECT_EQ(suite->number("layout.listColumnWidth"), 400);
    EXPECT_EQ(suite->string("other"), "v");
    EXPECT_EQ(suite->value("flag"), std::nullopt);
    EXPECT_EQ(suite->value("-not-a-key"), std::nullopt);
    // Registered values lie beneath the suite's own: they can be read, but they do not count as
    // set.
    EXPECT_FALSE(suite->hasOwnValue("import.autoImport"));

    // The suite's own value wins, and the registration never reaches its file.
    suite->set("import.autoImport", false);
    EXPECT_EQ(suite->boolean("import.autoImport"), false);
    ASSERT_TRUE(suite->flush());
    EXPECT_EQ(nlohmann::json::parse(readFile(suite->file())), nlohmann::json({{"import.autoImport", false}}));

    // The same suite is one object; the owner's own settings are another file.
    EXPECT_EQ(CobaltmereStorage::resolvedDefaults(probe, launch({})), suite);
    // Leaving out the last argument acts like false, so this is the owner's file and not the test
    // host's. The same launch arguments are passed, yet without a suite none of them is
    // registered.
    const auto owner = CobaltmereStorage::resolvedDefaults(Redirect::none(), arguments);
    EXPECT_EQ(owner->file(), config.settingsFolder() / "app.cobaltmere.Cobaltmere.json");
    EXPECT_EQ(owner->value("import.autoImport"), std::nullopt);
}

TEST(ProbeRedirect, AnUnusableSuiteFileKeepsTheProbesSettingsInMemoryAndLeavesTheOwnersFileAlone) {
    const ScratchConfigFolder config;
    const std::filesystem::path folder = config.settingsFolder();
    std::filesystem::create_directories(folder);
    // Cut-off JSON, so the suite's file cannot be loaded.
    writeFile(folder / "broken.json", "[1, 2");
    const std::string ownersText = "{\"cobaltmere.appearance\": \"dark\", \"import.autoImport\": true}";
    writeFile(folder / "app.cobaltmere.Cobaltmere.json", ownersText);
    testing::CapturedLog log;
    const Redirect probe = CobaltmereStorage::redirect(launch({"-cobaltmere.defaultsSuite", "broken"}), kBundle);
    const auto store = CobaltmereStorage::resolvedDefaults(probe, launch({}));
    // An empty path marks a store that lives in memory alone.
    EXPECT_TRUE(store->file().empty());
    // Nothing of the owner's is read, and what the probe changes goes nowhere.
    EXPECT_EQ(store->value("cobaltmere.appearance"), std::nullopt);
    EXPECT_EQ(store->value("import.autoImport"), std::nullopt);
    store->set("cobaltmere.appearance", "light");
    store->flush();
    EXPECT_EQ(readFile(folder / "app.cobaltmere.Cobaltmere.json"), ownersText);
    EXPECT_NE(log.text().find("error [storage] could not open defaults suite 'broken'; this probe launch keeps its "
                              "settings in memory and nothing it changes is saved."),
              std::string::npos)
        << log.text();
    // The launch is still a probe launch with its own archive folder.
    EXPECT_TRUE(probe.isProbeLaunch());
    EXPECT_EQ(CobaltmereStorage::archiveRoot(probe).filename(), "Archive");
    // Losing the settings file must not send the probe back to the owner's archive.
    EXPECT_NE(CobaltmereStorage::archiveRoot(probe), CobaltmereStorage::archiveRoot(Redirect::none()));
    // A probe's unreadable file stays where it is, unlike the owner's damaged file in the next
    // test, which is renamed.
    EXPECT_EQ(readFile(folder / "broken.json"), "[1, 2");
}

TEST(ProbeRedirect, ADamagedOwnersFileIsSetAsideNotOverwritten) {
    // A settings folder of its own: the process-wide store may already hold the usual one open.
    const ScratchConfigFolder config;
    const std::filesystem::path folder = config.settingsFolder();
    std::filesystem::create_directories(folder);
    writeFile(folder / "app.cobaltmere.Cobaltmere.json", "{\"cut off");
    testing::CapturedLog log;
    {
        // Nothing calls flush, so the new value reaches the file only because the store writes
        // pending changes when it is destroyed at the end of this block. The checks below must
        // stay outside it.
        const auto store = CobaltmereStorage::resolvedDefaults(Redirect::none(), launch({}));
        EXPECT_EQ(store->value("anything"), std::nullopt);
        store->set("general.showArchiveStatus", false);
    }
    int setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The name goes on after "damaged-" with a part the test does not fix, so the file is
        // found by its prefix.
        if (name.starts_with("app.cobaltmere.Cobaltmere.damaged-")) {
            ++setAside;
            EXPECT_EQ(readFile(entry.path()), "{\"cut off");
        }
    }
    EXPECT_EQ(setAside, 1);
    // The usual name now holds a fresh file with just the value set after the damage was found.
    EXPECT_EQ(nlohmann::json::parse(readFile(folder / "app.cobaltmere.Cobaltmere.json")),
              nlohmann::json({{"general.showArchiveStatus", false}}));
    EXPECT_NE(log.text().find("error [storage] the settings file could not be used"), std::string::npos);
}

// GoogleTest builds a new fixture for each test, so every one starts with its own folder and no
// settings file.
class SettingsStoreTest : public ::testing::Test {
protected:
    TempDirectory folder_;
    // Initialised from folder_, which must therefore stay declared above it.
    std::filesystem::path file_ = folder_ / "suite.json";
};

TEST_F(SettingsStoreTest, ValuesSurviveReopeningWithTheirTypes) {
    {
        // The block ends without a flush, so the destructor has to do the writing before the file
        // is examined and reopened.
        SettingsStore store(file_);
        store.set("b", true);
        store.set("d", 320.5);
        store.set("i", 8784);
        store.set("s", "general");
        store.set("o", nlohmann::json{{"path", "/x"}, {"inode", 7}});
    }
    struct stat status {};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    // The mask drops the file-type bits. 0600 lets only the file's owner read and write it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), std::filesystem::directory_iterator()), 1);

    SettingsStore reopened(file_);
    EXPECT_EQ(reopened.boolean("b"), true);
    EXPECT_EQ(reopened.number("d"), 320.5);
    EXPECT_EQ(reopened.integer("i"), 8784);
    EXPECT_EQ(reopened.string("s"), "general");
    EXPECT_EQ(reopened.object("o"), (nlohmann::json{{"path", "/x"}, {"inode", 7}}));
    // A value of another type reads as absent, so the reader's default applies.
    EXPECT_EQ(reopened.string("b"), std::nullopt);
    // 320.5 is not cut down to 320: a number that is not an integer counts as another type.
    EXPECT_EQ(reopened.integer("d"), std::nullopt);
    EXPECT_EQ(reopened.object("s"), std::nullopt);
}

TEST_F(SettingsStoreTest, TextsReadAsTheValuesTheySpell) {
    SettingsStore store(file_);
    // Each text is read both ways. "1" is true and also 1, but "320" is a number and no boolean,
    // so non-zero does not mean true. The whole text must be a number, which rules out "12px", and
    // "nan" is rejected although many parsers accept it.
    const struct {
        const char* text;
        std::optional<bool> boolean;
        std::optional<double> number;
    } cases[] = {
        {"YES", true, std::nullopt}, {"yes", true, std::nullopt},   {"True", true, std::nullopt},
        {"1", true, 1},              {"NO", false, std::nullopt},   {"false", false, std::nullopt},
        {"0", false, 0},             {"maybe", std::nullopt, std::nullopt}, {"320", std::nullopt, 320},
        {"-2.5", std::nullopt, -2.5}, {"", std::nullopt, std::nullopt}, {"12px", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        store.set("k", item.text);
        EXPECT_EQ(store.boolean("k"), item.boolean);
        EXPECT_EQ(store.number("k"), item.number);
    }
}

TEST_F(SettingsStoreTest, RefusesValuesTheFileCannotHold) {
    SettingsStore store(file_);
    store.set("k", 1);
    // JSON has no notation for NaN or infinity, and the store takes neither null nor arrays.
    for (const nlohmann::json& value : {nlohmann::json(std::numeric_limits<double>::quiet_NaN()),
                                        nlohmann::json(std::numeric_limits<double>::infinity()), nlohmann::json(nullptr),
                                        nlohmann::json::array({1, 2})}) {
        EXPECT_THROW(store.set("k", value), std::invalid_argument);
    }
    // A refused value must leave the earlier one in place.
    EXPECT_EQ(store.integer("k"), 1);
}

// A Linux path may be any bytes, and JSON holds only UTF-8: such text must be refused where it
// comes in, or every later write of the file (from a timer or a destructor) would fail.
TEST_F(SettingsStoreTest, TextThatIsNotUTF8IsRefusedAndTheFileStaysWritable) {
    SettingsStore store(file_);
    // Valid UTF-8 beyond ASCII is accepted, so the refusals below concern malformed bytes and not
    // accents.
    store.set("kept", "caf\u00e9");
    // The byte ff never occurs in UTF-8, c3 opens a two-byte sequence that is cut short here, and
    // ed a0 80 encodes a surrogate, which UTF-8 forbids. Keys and the names and values inside an
    // object are checked too, since all of them end up in the file.
    const struct {
        const char* name;
        std::string key;
        nlohmann::json value;
    } refused[] = {
        {"a value", "k", "/media/\xff\xfe"},
        {"a cut-off sequence", "k", "caf\xc3"},
        {"a name", "bad\xff", 1},
        {"a member's value", "o", nlohmann::json{{"path", "/a/\xed\xa0\x80"}}},
        {"a member's name", "o", nlohmann::json{{"p\xff", "x"}}},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        EXPECT_THROW(store.set(item.key, item.value), std::invalid_argument);
        EXPECT_FALSE(store.hasOwnValue(item.key));
    }
    testing::CapturedLog log;
    // Succeeds only if no refused text stayed in memory, because one bad string would make the
    // whole document impossible to write.
    EXPECT_TRUE(store.flush());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(nlohmann::json::parse(readFile(file_)), nlohmann::json({{"kept", "caf\u00e9"}}));
}

TEST_F(SettingsStoreTest, NotifiesOnlyWhenTheValueReadChanges) {
    SettingsStore store(file_);
    // Attached before the first set, so that its signal is counted too.
    QSignalSpy spy(&store, &SettingsStore::changed);
    store.set("k", 1);
    store.set("k", 1);
    store.registerDefaults({{"k", 2}});  // hidden below the own value
    store.registerDefaults({{"r", "x"}});
    store.remove("absent");
    store.remove("k");  // reveals the registered 2
    store.set("r", "x");  // same value read as before
    store.registerDefaults({{"k", 2}});
    QStringList keys;
    for (const QList<QVariant>& call : spy) keys << call.at(0).toString();
    // The first "k" comes from setting 1, "r" from registering "x", and the second "k" from the
    // removal that changes the value read from 1 to 2. The other calls leave what a reader sees
    // unchanged and stay silent.
    EXPECT_EQ(keys, QStringList({"k", "r", "k"}));
}

TEST_F(SettingsStoreTest, ChangesReachTheFileSoonWithoutAFlush) {
    SettingsStore store(file_);
    store.set("k", "v");
    // set returns before anything is written, so several changes in a row can share one write.
    EXPECT_FALSE(std::filesystem::exists(file_));
    testing::waitFor([&] { return std::filesystem::exists(file_); });
    // Parsed as soon as the name exists, so the file has to appear complete and not be filled in
    // gradually.
    EXPECT_EQ(nlohmann::json::parse(readFile(file_)), nlohmann::json({{"k", "v"}}));
}

TEST_F(SettingsStoreTest, AFailedWriteKeepsTheValuesAndTriesAgain) {
    // A plain file occupies the path of the parent folder, so the folder cannot be created and the
    // write fails.
    const std::filesystem::path blocked = folder_ / "blocked";
    writeFile(blocked, "a file where the folder should be");
    testing::CapturedLog log;
    SettingsStore store(blocked / "suite.json");
    store.set("k", 5);
    EXPECT_FALSE(store.flush());
    EXPECT_EQ(store.integer("k"), 5);
    EXPECT_NE(log.text().find("error [storage] could not write the settings file"), std::string::npos);
    std::filesystem::remove(blocked);
    // No value was set in between, so the failed change must still be pending. This flush also has
    // to create the missing folder.
    EXPECT_TRUE(store.flush());
    EXPECT_EQ(nlohmann::json::parse(readFile(blocked / "suite.json")), nlohmann::json({{"k", 5}}));
}

TEST_F(SettingsStoreTest, AFileThatHoldsNoSettingsIsRefused) {
    // "[]" and "\"text\"" are valid JSON but not objects, the second text is cut off, and the last
    // is not UTF-8.
    for (const char* text : {"[]", "{\"a\": ", "\"text\"", "\xFF\xFE"}) {
        SCOPED_TRACE(text);
        writeFile(file_, text);
        EXPECT_THROW(SettingsStore store(file_), SettingsError);
        // The constructor throws and leaves the file untouched, so whoever opens the store decides
        // whether to set the file aside or carry on in memory.
        EXPECT_EQ(readFile(file_), text);
    }
}

}  // namespace
}  // namespace cobaltmere::app
