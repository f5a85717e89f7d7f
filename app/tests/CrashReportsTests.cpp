// Crash reports: the build's configuration rule, the four conditions, the budget, the scrub, and
// a real crash of a child process sent once at the next launch to a loopback HTTPS endpoint.
#include "AppTestEnvironment.h"

#include "Integrations/CrashCapture.h"
#include "Integrations/CrashReporter.h"
#include "Support/WorkerPools.h"

#include <QThreadPool>
#include "TestSupport/LoopbackHTTPServer.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

// Forty lower-case hex digits, the form the configuration accepts: the table below refuses the
// same commit in upper case or cut to 39 digits.
const QString kCrashCommit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

QVariantMap crashConfiguredInfo(const QString& dsn = QStringLiteral("key@crash.example.com/api/7")) {
    return {{"CrashReportingDSN", dsn},
            {"CrashReportingProvider", QStringLiteral("vellumry")},
            {"CobaltmereSourceCommit", kCrashCommit},
            {"CFBundleShortVersionString", QStringLiteral("0.1.0")},
            {"CFBundleVersion", QStringLiteral("010")},
            {"CrashReportingEnvironment", QStringLiteral("production")}};
}

// Each row changes at most one entry of a complete set, so a row that comes out unconfigured does
// so because of that entry alone.
TEST(CrashReportsConfiguration, EveryEntryIsCheckedAndTrimmed) {
    struct Case {
        const char* name;
        QString key;
        QVariant value;
        bool configured;
    };
    // Several rows sit on either side of a limit: an environment of 64 characters passes and one
    // of 65 fails. An empty password ("key:@") and an empty query ("7?") are refused like filled
    // ones, so the check has to go by the presence of the part and not by its text.
    const Case cases[] = {
        {"complete", {}, {}, true},
        {"trimmed", QStringLiteral("CrashReportingDSN"), QStringLiteral("  key@crash.example.com/api/7 \n"), true},
        {"scheme given", QStringLiteral("CrashReportingDSN"), QStringLiteral("https://key@crash.example.com/api/7"), false},
        {"no user", QStringLiteral("CrashReportingDSN"), QStringLiteral("crash.example.com/api/7"), false},
        {"no path", QStringLiteral("CrashReportingDSN"), QStringLiteral("key@crash.example.com"), false},
        {"root path", QStringLiteral("CrashReportingDSN"), QStringLiteral("key@crash.example.com/"), false},
        {"password", QStringLiteral("CrashReportingDSN"), QStringLiteral("key:secret@crash.example.com/api/7"), false},
        {"empty password", QStringLiteral("CrashReportingDSN"), QStringLiteral("key:@crash.example.com/api/7"), false},
        {"query", QStringLiteral("CrashReportingDSN"), QStringLiteral("key@crash.example.com/api/7?a=1"), false},
        {"empty query", QStringLiteral("CrashReportingDSN"), QStringLiteral("key@crash.example.com/api/7?"), false},
        {"fragment", QStringLiteral("CrashReportingDSN"), QStringLiteral("key@crash.example.com/api/7#x"), false},
        {"unexpanded", QStringLiteral("CrashReportingDSN"), QStringLiteral("$(CRASH_DSN)"), false},
        {"not text", QStringLiteral("CrashReportingDSN"), 12, false},
        {"provider case", QStringLiteral("CrashReportingProvider"), QStringLiteral("Vellumry"), false},
        {"commit upper", QStringLiteral("CobaltmereSourceCommit"), kCrashCommit.toUpper(), false},
        {"commit 39", QStringLiteral("CobaltmereSourceCommit"), kCrashCommit.left(39), false},
        {"no version", QStringLiteral("CFBundleShortVersionString"), QStringLiteral(" "), false},
        {"no build", QStringLiteral("CFBundleVersion"), QVariant(), false},
        {"environment 64", QStringLiteral("CrashReportingEnvironment"), QString(64, QLatin1Char('a')), true},
        {"environment 65", QStringLiteral("CrashReportingEnvironment"), QString(65, QLatin1Char('a')), false},
        {"environment upper", QStringLiteral("CrashReportingEnvironment"), QStringLiteral("Production"), false},
        {"environment dash", QStringLiteral("CrashReportingEnvironment"), QStringLiteral("-prod"), false},
        {"environment dot", QStringLiteral("CrashReportingEnvironment"), QStringLiteral(".prod"), false},
        {"environment underscore", QStringLiteral("CrashReportingEnvironment"), QStringLiteral("_prod"), false},
    };
    for (const Case& c : cases) {
        QVariantMap info = crashConfiguredInfo();
        // An empty key leaves the set complete. An invalid QVariant takes the entry out, as in "no
        // build", while "no version" keeps its entry with a blank text, so absent and blank are
        // tested apart.
        if (!c.key.isEmpty()) {
            if (c.value.isValid()) info[c.key] = c.value;
            else info.remove(c.key);
        }
        const auto configuration = CrashReports::configuration(info);
        EXPECT_EQ(configuration.has_value(), c.configured) << c.name;
    }
    const auto configuration = CrashReports::configuration(crashConfiguredInfo());
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->dsn, "https://key@crash.example.com/api/7");
    // The release is the app's identifier, "@", the version, "+", the build, "." and the commit:
    // 0.1.0 and 010 give "@0.1.0+010." followed by the forty digits. The build stays text, or its
    // leading zero would be lost.
    EXPECT_EQ(configuration->release, "app.cobaltmere.Cobaltmere@0.1.0+010." + kCrashCommit.toStdString());
    EXPECT_EQ(configuration->environment, "production");
    const auto endpoint = CrashReports::endpointOf(*configuration);
    EXPECT_EQ(endpoint.url, "https://crash.example.com/api/7");
    EXPECT_EQ(endpoint.key, "key");
    // A default build has none.
    EXPECT_FALSE(CrashReports::configuration({}).has_value());
}

TEST(CrashReportsScrub, SymbolLikeTexts) {
    struct Case {
        std::string text;
        bool symbolLike;
    };
    // The length limit is 400 characters. Six digits in "retry 123456" pass, while the seven of
    // "frame5551234" do not, nor do phone numbers whose digits are split by spaces, dots or
    // brackets. Spaces alone do not decide: "an error in the importer, again" passes and "Ann went
    // home" fails.
    const Case cases[] = {
        {"", false},
        {std::string(400, 'a'), true},
        {std::string(401, 'a'), false},
        {"caf\xC3\xA9", false},
        {"lib/x", false},
        {"~ann", false},
        {"send to ann@example.com", false},
        {"frame5551234", false},
        {"call 555 123 4567", false},
        {"(555) 123-4567", false},
        {"555.123.4567", false},
        {"retry 123456", true},
        {"crash", true},
        {"two words", true},
        {"Ann went home", false},
        {"cobaltmere::app::(anonymous namespace)::run(int, char**)", true},
        {"void run (int count)", true},
        {"an error in the importer, again", true},
    };
    for (const Case& c : cases) EXPECT_EQ(CrashReports::isSymbolLike(c.text), c.symbolLike) << c.text;
}

// One event mixes facts that may leave the machine with personal ones placed in the same objects.
// Most checks compare a whole object, so a key that slips through fails the test just as a lost
// one does.
TEST(CrashReportsScrub, KeepsOnlyNamesNumbersAndAllowedFacts) {
    const nlohmann::json event = {
        {"user", {{"id", "ann"}}},
        {"request", {{"url", "x"}}},
        {"server_name", "ann-laptop"},
        {"message", "Ann's chat failed"},
        {"tags", {{"a", "b"}}},
        {"extra", {{"path", "/home/ann"}}},
        {"breadcrumbs", nlohmann::json::array({"x"})},
        {"level", "fatal"},
        {"release", "app.cobaltmere.Cobaltmere@0.1.0+010.abc"},
        {"contexts",
         {{"os", {{"name", "debian"}, {"version", "Ann went to build"}, {"build", "Debian GNU/Linux 12 (bookworm)"}, {"rooted", false}, {"user", "ann"}}},
          {"device", {{"processor_count", 8}, {"model", "/dev/sda"}}},
          {"culture", {{"locale", "en"}}},
          {"app", {{"app_name", nlohmann::json::array({"x"})}}}}},
        {"exception",
         {{"values",
           {{{"type", "Error reading Ann's file"},
             {"value", "could not open /home/ann/Trip.txt"},
             {"module", "/usr/lib/libx.so"},
             {"mechanism", {{"type", "signalhandler"}, {"handled", false}, {"description", "x"}, {"data", {{"a", 1}}}, {"help_link", "h"}}},
             {"stacktrace",
              {{"frames",
                {{{"function", "cobaltmere::importRun(int)"},
                  {"package", "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"},
                  {"filename", "Import.cpp"},
                  {"context_line", "x"},
                  {"vars", {{"name", "Ann"}}},
                  {"instruction_addr", "0x1234"}},
                 {{"function", "Ann went home"}, {"package", "/home/ann/bin/ann@example.com"}, {"lineno", 12}}}}}}}}}}},
        {"threads", {{"values", {{{"name", "Ann's worker"}, {"id", 3}}}}}},
        {"debug_meta", {{"images", {{{"code_file", "/home/ann/bin/cobaltmere"}, {"code_id", "abcd"}}, {{"code_file", "/tmp/x y z q"}}}}}},
    };
    const nlohmann::json scrubbed = CrashReports::scrub(event);
    for (const char* gone : {"user", "request", "server_name", "message", "tags", "extra", "breadcrumbs"}) {
        EXPECT_FALSE(scrubbed.contains(gone)) << gone;
    }
    EXPECT_EQ(scrubbed["level"], "fatal");
    // Inside a kept section each value is still judged: the system's name stays, its version and
    // build texts go, and so does the device's model, which is a path. The app section held only
    // an array in place of a name, and it vanishes instead of staying behind empty.
    EXPECT_EQ(scrubbed["contexts"],
              (nlohmann::json{{"os", {{"name", "debian"}, {"rooted", false}}},
                              {"device", {{"processor_count", 8}}}}));
    const auto& exception = scrubbed["exception"]["values"][0];
    // The exception's type and value are replaced, not removed: a type that reads like a sentence
    // becomes the fixed word "Exception", and the value becomes an empty text, so both keys are
    // still there.
    EXPECT_EQ(exception["type"], "Exception");
    EXPECT_EQ(exception["value"], "");
    EXPECT_FALSE(exception.contains("module"));
    EXPECT_EQ(exception["mechanism"], (nlohmann::json{{"type", "signalhandler"}, {"handled", false}}));
    const auto& frames = exception["stacktrace"]["frames"];
    // A library's path is cut to its last part, so "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6"
    // leaves "libQt6Core.so.6". The file name, the source line and the variables go altogether.
    EXPECT_EQ(frames[0], (nlohmann::json{{"function", "cobaltmere::importRun(int)"},
                                         {"package", "libQt6Core.so.6"},
                                         {"instruction_addr", "0x1234"}}));
    // Cutting the path is not enough here: the last part of the package is itself a mail address,
    // so it goes too. The function reads "Ann went home", which the table above refuses, and only
    // the line number is left.
    EXPECT_EQ(frames[1], (nlohmann::json{{"lineno", 12}}));
    EXPECT_EQ(scrubbed["threads"]["values"][0], (nlohmann::json{{"id", 3}}));
    EXPECT_EQ(scrubbed["debug_meta"]["images"][0], (nlohmann::json{{"code_file", "cobaltmere"}, {"code_id", "abcd"}}));
    // An image whose file name is refused stays in the list as an empty object, so the other
    // images keep their positions.
    EXPECT_EQ(scrubbed["debug_meta"]["images"][1], nlohmann::json::object());

    // Sections outside the allow-list leave an empty context; no context stays none.
    EXPECT_EQ(CrashReports::scrub({{"contexts", {{"culture", {{"locale", "en"}}}}}})["contexts"], nlohmann::json::object());
    EXPECT_FALSE(CrashReports::scrub({{"level", "error"}}).contains("contexts"));
}

// A refused event does not count: after twenty-one calls the budget still reports twenty admitted.
TEST(CrashReportsBudget, TheTwentyFirstEventOfAProcessIsDropped) {
    CrashReports::Budget budget;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(budget.admit()) << i;
    EXPECT_FALSE(budget.admit());
    EXPECT_EQ(budget.admitted(), 20);
}

// A record as a crashed launch leaves it.
std::string recordText(int signal) {
    // The text form of a record, written out by hand, one fact a line and closed by "end". It has
    // to keep step with what the reporter reads, because the budget test expects one event sent
    // for each such record.
    return "cobaltmere-crash 1\nsignal " + std::to_string(signal) +
           "\nterminate 0\ntime 1781256600\npc 1000\nframe 1000\nframe 2000\nmodule 0 0 10000 - /nowhere/libgone.so\nend\n";
}

// Numbers start at 100, so the names have equal length and sort in the order written. A later
// batch needs another prefix, or it would overwrite files of the same name that are still there.
void writeRecords(const fs::path& folder, int count, const std::string& prefix) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / (prefix + std::to_string(100 + i) + ".crashrecord")) << recordText(11);
    }
}

// Counts what the reporter asks for. The counters are atomic because the reporter works on its own
// queue while the test reads them. The functions made below hold a reference to this object, so it
// must outlive the reporter: the tests declare it first.
struct Fakes {
    std::atomic<int> installs{0};
    std::atomic<int> uninstalls{0};
    std::atomic<int> sent{0};
    bool installSucceeds = true;
};

// Stands in for the signal handlers and the network, so a test can start and stop a reporter
// without changing how its own process handles signals.
CrashReporter::Places fakePlaces(const fs::path& folder, Fakes& fakes) {
    CrashReporter::Places places;
    places.folder = folder;
    // The attempt is counted before the result is given, so an install that fails shows up in the
    // count as well.
    places.install = [&fakes](const fs::path&) {
        ++fakes.installs;
        return fakes.installSucceeds;
    };
    places.uninstall = [&fakes] { ++fakes.uninstalls; };
    // Returning true tells the reporter that the event was delivered.
    places.transport = [&fakes](const CrashReports::Endpoint&, const std::string&) {
        ++fakes.sent;
        return true;
    };
    return places;
}

// The first row meets the four conditions and each later row breaks exactly one, so a missing
// check shows up under its own name.
TEST(CrashReporterGate, StartsOnlyWhenAllFourConditionsHold) {
    struct Case {
        const char* name;
        bool setting, configured, testing, probe;
        int installs;
    };
    const Case cases[] = {
        {"all four", true, true, false, false, 1},
        {"setting off", false, true, false, false, 0},
        {"not configured", true, false, false, false, 0},
        {"test run", true, true, true, false, 0},
        {"probe launch", true, true, false, true, 0},
    };
    for (const Case& c : cases) {
        testsupport::TempDirectory folder;
        Fakes fakes;
        CrashReporter reporter({[&] { return c.setting; }, c.configured ? crashConfiguredInfo() : QVariantMap(), c.testing, c.probe},
                               fakePlaces(folder.path(), fakes));
        // Being configured depends on the build's entries alone: it holds with the setting off, in
        // a test run and in a probe launch, though none of these starts.
        EXPECT_EQ(reporter.isConfigured(), c.configured) << c.name;
        reporter.startIfEnabled();
        // The start is carried out on the reporter's queue, so the counts mean something only once
        // it is idle.
        reporter.waitUntilIdle();
        EXPECT_EQ(fakes.installs, c.installs) << c.name;
    }
}

TEST(CrashReporterGate, StartsOnceStopsOnlyWhenStartedAndAFailedStartStaysFailed) {
    testsupport::TempDirectory folder;
    Fakes fakes;
    testing::CapturedLog log;
    bool setting = true;
    CrashReporter reporter({[&] { return setting; }, crashConfiguredInfo(), false, false}, fakePlaces(folder.path(), fakes));
    reporter.apply(false);  // a stop while idle does nothing
    reporter.waitUntilIdle();
    EXPECT_EQ(fakes.uninstalls, 0);
    // Two starts with no wait between them must lead to one install: the second has to be turned
    // away even if the first is still under way.
    reporter.startIfEnabled();
    reporter.startIfEnabled();
    reporter.waitUntilIdle();
    EXPECT_EQ(fakes.installs, 1);
    EXPECT_EQ(reporter.outcome(), CrashReports::AttemptGate::Outcome::started);
    // The setting's function still answers true here, so the stop follows the argument given and
    // not the setting.
    reporter.apply(false);
    reporter.waitUntilIdle();
    EXPECT_EQ(fakes.uninstalls, 1);
    EXPECT_EQ(reporter.outcome(), CrashReports::AttemptGate::Outcome::idle);
    // Read before the second reporter exists, so these three lines come from the first one only.
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("crash reporting turned off"), std::string::npos);

    Fakes failing;
    failing.installSucceeds = false;
    CrashReporter broken({[] { return true; }, crashConfiguredInfo(), false, false}, fakePlaces(folder.path(), failing));
    broken.startIfEnabled();
    // After a failed install a further start does not try again: one attempt is counted and the
    // outcome remains failed.
    broken.startIfEnabled();
    broken.waitUntilIdle();
    EXPECT_EQ(failing.installs, 1);
    EXPECT_EQ(broken.outcome(), CrashReports::AttemptGate::Outcome::failed);
}

TEST(CrashReporterBudget, TheTwentyFirstIsDroppedAlsoAfterOffAndOn) {
    testsupport::TempDirectory folder;
    Fakes fakes;
    bool setting = true;
    CrashReporter reporter({[&] { return setting; }, crashConfiguredInfo(), false, false}, fakePlaces(folder.path(), fakes));
    // Nineteen is one below the limit, which leaves room for a single event after the reporter has
    // been turned off and on.
    writeRecords(folder.path(), 19, "a");
    reporter.startIfEnabled();
    reporter.waitUntilIdle();
    EXPECT_EQ(fakes.sent, 19);
    EXPECT_TRUE(fs::is_empty(folder.path()));

    setting = false;
    reporter.apply(false);
    reporter.waitUntilIdle();
    // Written only once the stop has finished, since turning reporting off clears the folder and
    // could take these records with it.
    writeRecords(folder.path(), 3, "b");
    setting = true;
    reporter.apply(true);
    reporter.waitUntilIdle();
    EXPECT_EQ(fakes.installs, 2);
    // Of the three new records one is sent, as 19 + 1 = 20, and two are dropped. The budget
    // belongs to the reporter and not to one start, or the second start would have sent all three.
    EXPECT_EQ(fakes.sent, 20);
    EXPECT_EQ(reporter.budget().admitted(), 20);
    // Dropped events are not kept for later.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// MARK: a real crash

// The child: installs the capture and crashes, when the parent asks for it.
[[gnu::noinline]] void crashInsideCobaltmere() { CrashCapture::crashForTesting(SIGSEGV); }

// Skipped in an ordinary run, where the variable is not set. crashChild() sets it and runs this
// same executable again with a filter that picks this test alone, so the crash ends that process
// and not the whole test run.
TEST(CrashCaptureChild, CrashesWithSIGSEGV) {
    const char* folder = std::getenv("COBALTMERE_TEST_CRASH_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by CrashCaptureEndToEnd only";
    // Non-dumpable, as the program marks itself: the capture must not need what that takes away.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // If the install fails, the child ends without a signal, and the parent notices that in its
    // wait status.
    ASSERT_TRUE(CrashCapture::install(folder));
    crashInsideCobaltmere();
}

// Deep enough to overflow any thread's stack; the limit only keeps the compiler from calling it
// endless.
[[gnu::noinline]] int recurseDeeply(volatile char* previous, long depth) {
    // Volatile, so the compiler has to keep the array and every call uses up at least 512 bytes of
    // stack. A billion levels would need about 512 GB, so the stack ends long before the limit
    // does.
    volatile char frame[512];
    frame[0] = previous != nullptr ? previous[0] : 1;
    if (depth > 1'000'000'000L) return frame[0];
    // The addition after the call keeps this from being a tail call, which the compiler could turn
    // into a loop that uses no more stack.
    return recurseDeeply(frame, depth + 1) + frame[0];
}

// The child: as the program does, the GUI thread takes its alternate stack first, the capture is
// installed later on another thread (the reporter's queue), then the GUI thread or a worker pool's
// thread overflows its stack.
TEST(CrashCaptureChild, OverflowsAStack) {
    const char* folder = std::getenv("COBALTMERE_TEST_CRASH_FOLDER");
    const char* where = std::getenv("COBALTMERE_TEST_OVERFLOW");
    if (folder == nullptr || where == nullptr) GTEST_SKIP() << "run by CrashCaptureEndToEnd only";
    // A handler for a stack overflow cannot run on the stack that is full, so the thread needs its
    // alternate stack before it overflows. Such a stack belongs to one thread: this call does
    // nothing for the others.
    ASSERT_TRUE(CrashCapture::prepareThread());
    bool installed = false;
    // Joined at once, so the install is complete and its result can be read before anything
    // crashes.
    std::thread([&] { installed = CrashCapture::install(folder); }).join();
    ASSERT_TRUE(installed);
    if (std::string_view(where) == "pool") {
        // This test gives the pool's thread no alternate stack, so a record appears only if the
        // pool's threads are prepared elsewhere.
        longWorkPool().start([] { recurseDeeply(nullptr, 0); });
        // Keeps the child alive until the pool's thread has crashed. Without the wait the test
        // could end first and the process exit normally.
        waitForBackgroundWork();
        FAIL() << "the pool's thread did not crash";
    }
    recurseDeeply(nullptr, 0);
}

// The record a child left after overflowing a stack `where` ("gui" or "pool").
std::optional<CrashCapture::Record> overflowRecord(const fs::path& folder, const char* where, int& status) {
    const pid_t child = ::fork();
    // The variables are set in the child only, so the parent's own pass over the child tests still
    // skips them. Starting the executable afresh gives the child its own threads and state; a bare
    // fork would keep just the calling thread. If that start fails, the exit code is 127 and not a
    // signal.
    if (child == 0) {
        ::setenv("COBALTMERE_TEST_CRASH_FOLDER", folder.c_str(), 1);
        ::setenv("COBALTMERE_TEST_OVERFLOW", where, 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=CrashCaptureChild.OverflowsAStack",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(child, &status, 0);
    // With an error code, a folder that was never created gives an empty loop and no exception,
    // and the caller gets no record.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return CrashCapture::parse(text.str());
    }
    return std::nullopt;
}

TEST(CrashCaptureEndToEnd, AStackOverflowOnTheGUIThreadOrAPoolThreadLeavesARecord) {
    for (const char* where : {"gui", "pool"}) {
        testsupport::TempDirectory folder;
        int status = 0;
        const auto record = overflowRecord(folder.path() / "Crashes", where, status);
        ASSERT_TRUE(WIFSIGNALED(status)) << where << " " << status;
        // The process must still die by the original signal: the capture writes its record and may
        // not swallow the crash or turn it into a normal exit.
        EXPECT_EQ(WTERMSIG(status), SIGSEGV) << where;
        ASSERT_TRUE(record) << where << ": no record was written";
        EXPECT_EQ(record->signal, SIGSEGV) << where;
        EXPECT_FALSE(record->frames.empty()) << where;
    }
}

// Runs the child above; returns its wait status.
int crashChild(const fs::path& folder) {
    const pid_t child = ::fork();
    // Works like the child in overflowRecord(), but hands back only the status: the record stays
    // in the folder for a reporter to find.
    if (child == 0) {
        ::setenv("COBALTMERE_TEST_CRASH_FOLDER", folder.c_str(), 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=CrashCaptureChild.CrashesWithSIGSEGV",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(CrashCaptureEndToEnd, TheNextLaunchSendsOneScrubbedEventWithFunctionNames) {
    testsupport::TempDirectory folder;
    const fs::path crashes = folder.path() / "Crashes";
    const int status = crashChild(crashes);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // Exactly one file: a second one, such as a leftover partial record, would upset the count of
    // requests below.
    ASSERT_EQ(std::distance(fs::directory_iterator(crashes), fs::directory_iterator()), 1);

    // Given the parent folder and not Crashes, which has to be empty at the end of the test.
    const testsupport::LoopbackCertificate certificate = testsupport::makeLoopbackCertificate(folder.path());
    testsupport::LoopbackHTTPServer server(certificate);
    server.answer("POST", "/api/7", testsupport::LoopbackAnswer::json(200, "{}"));
    Fakes fakes;
    CrashReporter::Places places = fakePlaces(crashes, fakes);
    // Only the transport is real here, and it is told to accept the server's own certificate.
    // Install and uninstall remain fakes, so this process gets no crash handlers.
    places.transport = CrashReports::curlTransport(certificate.certificate);
    const QVariantMap info = crashConfiguredInfo(QStringLiteral("key@127.0.0.1:%1/api/7").arg(server.port()));
    CrashReporter reporter({[] { return true; }, info, false, false}, places);
    reporter.startIfEnabled();
    reporter.waitUntilIdle();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/7");
    EXPECT_EQ(requests[0].headers.at("x-crash-reporting-key"), "key");
    ASSERT_TRUE(requests[0].body.has_value());
    const std::string& body = *requests[0].body;
    const nlohmann::json event = nlohmann::json::parse(body);
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
    // The names are joined into one text, so the checks hold wherever in the stack the two
    // functions appear. Finding the second one relies on its not being inlined.
    std::string functions;
    for (const auto& frame : event["exception"]["values"][0]["stacktrace"]["frames"]) {
        functions += frame.value("function", std::string()) + "\n";
    }
    EXPECT_NE(functions.find("CrashCapture::crashForTesting(int)"), std::string::npos) << functions;
    EXPECT_NE(functions.find("crashInsideCobaltmere()"), std::string::npos) << functions;
    // No path, no folder, no user's name.
    EXPECT_EQ(body.find('/'), std::string::npos) << body;
    EXPECT_EQ(body.find(folder.path().filename().string()), std::string::npos);
    // The name is looked for in quotes, as a whole JSON text, so a function name that merely
    // contains it does not count. Names of three characters or fewer are left out.
    if (const char* user = std::getenv("USER"); user != nullptr && std::string(user).size() > 3) {
        EXPECT_EQ(body.find(std::string("\"") + user + "\""), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(crashes));

    // Once sent, never again.
    reporter.apply(true);
    // The record was removed after sending, so a further start finds nothing and the server still
    // has its one request.
    reporter.waitUntilIdle();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CrashCaptureEndToEnd, WithTheSettingOffNothingIsSentAndTheRecordIsGone) {
    testsupport::TempDirectory folder;
    const fs::path crashes = folder.path() / "Crashes";
    ASSERT_TRUE(WIFSIGNALED(crashChild(crashes)));
    ASSERT_FALSE(fs::is_empty(crashes));
    const testsupport::LoopbackCertificate certificate = testsupport::makeLoopbackCertificate(folder.path());
    testsupport::LoopbackHTTPServer server(certificate);
    Fakes fakes;
    CrashReporter::Places places = fakePlaces(crashes, fakes);
    places.transport = CrashReports::curlTransport(certificate.certificate);
    // Everything but the setting is in order, with a server ready to answer, so a request that did
    // get out would be seen.
    CrashReporter reporter({[] { return false; }, crashConfiguredInfo(QStringLiteral("key@127.0.0.1:%1/api/7").arg(server.port())),
                            false, false},
                           places);
    // A start that is refused because the setting is off still has work to do: it deletes the
    // record the crash left.
    reporter.startIfEnabled();
    reporter.waitUntilIdle();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(fakes.installs, 0);
    EXPECT_TRUE(fs::is_empty(crashes));

    // Turned off while running: what was not sent goes too.
    ASSERT_TRUE(WIFSIGNALED(crashChild(crashes)));
    CrashReporter turnedOff({[] { return false; }, crashConfiguredInfo(), false, false}, fakePlaces(crashes, fakes));
    // This reporter was never started, so there is nothing to uninstall, yet the stop still has to
    // clear the folder.
    turnedOff.apply(false);
    turnedOff.waitUntilIdle();
    EXPECT_TRUE(fs::is_empty(crashes));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace cobaltmere::app
