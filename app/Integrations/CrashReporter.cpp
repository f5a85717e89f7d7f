/*
 * Turns crash records left by earlier launches into scrubbed JSON events, posts them over HTTPS,
 * and switches the capture of new crashes on and off. A record's text goes from pendingRecords
 * through eventOfRecord, the budget and scrub to the transport, and its file is removed according
 * to the result. CrashReporter puts this work on its serial queue, so the gate, the capture and
 * the record folder are changed by one job at a time. Installing comes before sending, and this
 * launch's own record is passed over by sending and deleting alike.
 */
#include "Integrations/CrashReporter.h"

#include "BuildInfo.h"
#include "Integrations/CrashCapture.h"
#include "Logging/Log.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/InfoDictionary.h"
#include "Support/SettingsStore.h"

#include <QUrl>

#include <curl/curl.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

const logging::Logger& crashLog() {
    static const logging::Logger log("crash-reporting");
    return log;
}

// Searches with find(), so a pattern that must cover the text from its start has to bring its own
// anchors, as those in configuration() do; finds() relies on the unanchored search. An ICU error
// counts as no match.
bool fullMatch(const char16_t* pattern, const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher{icu::UnicodeString(pattern), 0, status};
    if (U_FAILURE(status)) return false;
    // The matcher refers to this string instead of copying it, so it has to be a named local that
    // lives through find().
    const icu::UnicodeString input(reinterpret_cast<const UChar*>(text.utf16()), static_cast<std::int32_t>(text.size()));
    matcher.reset(input);
    const bool found = matcher.find(status);
    return U_SUCCESS(status) && found;
}

bool finds(const char16_t* pattern, std::string_view text) {
    return fullMatch(pattern, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// "/usr/lib/libm.so.6/" gives "libm.so.6". A lone "/" gives an empty text, which isSymbolLike
// refuses, so keepLastComponent then drops the entry.
std::string lastPathComponent(std::string_view text) {
    std::string_view trimmed = text;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// A symbol-like text stays; anything else goes.
void keepSymbolLike(nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    // The type is tested first because get<std::string>() throws on a value that is not a string.
    if (!found->is_string() || !CrashReports::isSymbolLike(found->get<std::string>())) object.erase(found);
}

// A path keeps only its last component, and that only when it is symbol-like.
void keepLastComponent(nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return;
    if (found->is_string()) {
        const std::string last = lastPathComponent(found->get<std::string>());
        if (CrashReports::isSymbolLike(last)) {
            *found = last;
            return;
        }
    }
    // Reached for values that are not strings and for last components that isSymbolLike refuses.
    object.erase(found);
}

// The sections and names scrub lets through from "contexts". A fact added to systemContext reaches
// the endpoint only when its name is listed here too.
const std::map<std::string, std::vector<std::string>>& allowedContext() {
    static const std::map<std::string, std::vector<std::string>> allowed = {
        {"os", {"name", "version", "build", "kernel_version", "rooted"}},
        {"app", {"app_identifier", "app_version", "app_build", "app_name", "build_type"}},
        {"device", {"model", "model_id", "arch", "family", "memory_size", "processor_count", "simulator"}},
    };
    return allowed;
}

// The numbers are those Linux uses on x86 and ARM. Any other signal keeps its number: 15 becomes
// "SIG15".
std::string signalName(int signal) {
    switch (signal) {
    case 4: return "SIGILL";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 11: return "SIGSEGV";
    default: return "SIG" + std::to_string(signal);
    }
}

// Lowercase and without padding: 4096 becomes "0x1000".
std::string hexAddress(std::uint64_t value) {
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Four 32-bit draws, each written as eight hex digits, make 32 digits.
std::string randomEventID() {
    std::random_device random;
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) {
        out << std::hex;
        // The stream forgets its width after each output, so it is set again for every draw;
        // without the padding a small draw would shorten the identifier.
        out.width(8);
        out.fill('0');
        out << random();
    }
    return out.str();
}

// The distribution's short name and version ("debian", "12"): its long name holds a "/", which
// the scrub would remove.
std::string osReleaseField(std::string_view key, std::string fallback) {
    std::ifstream in("/etc/os-release");
    // The "=" belongs to the prefix so that "ID" does not take the "ID_LIKE=" line. "VERSION_ID="
    // does not begin with "ID=" either.
    const std::string prefix = std::string(key) + "=";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        // Values may be quoted in this file: "12" in double quotes becomes 12. The size test keeps
        // a single quote character from counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    // Also reached when the file cannot be opened, since getline then fails at once.
    return fallback;
}

nlohmann::json systemContext(const CrashReports::Configuration& configuration) {
    // Zeroed first, so that its texts are empty rather than indeterminate should uname fail; scrub
    // then leaves them out.
    struct utsname system {};
    ::uname(&system);
    const QVariantMap info = infoDictionary();
    return {
        {"os",
         {{"name", osReleaseField("ID", "linux")},
          {"version", osReleaseField("VERSION_ID", "")},
          {"kernel_version", std::string(system.release)}}},
        {"app",
         {{"app_identifier", buildinfo::kBundleIdentifier},
          {"app_name", "Cobaltmere"},
          {"app_version", infoEntry(info, QStringLiteral("CFBundleShortVersionString")).toStdString()},
          {"app_build", infoEntry(info, QStringLiteral("CFBundleVersion")).toStdString()},
          {"build_type", configuration.environment}}},
        {"device",
         {{"arch", std::string(system.machine)},
          {"processor_count", static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN))},
          {"memory_size", static_cast<std::int64_t>(::sysconf(_SC_PHYS_PAGES)) *
                              static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE))}}},
    };
}

// An empty file gives an empty text, not nullopt. sendPending treats both alike, because parse()
// refuses an empty text.
std::optional<std::string> readReportFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The capture holds this file open for a crash still to come. Removing it would lose that record,
// so sending and deleting both leave it out.
bool isOwnRecord(const fs::path& file) {
    return file.filename() == CrashCapture::recordName(logging::launchIdentifier());
}

// Lists the files before the caller removes any, so the folder is not changed while it is being
// read. A missing folder gives an empty list, and an error midway keeps what was found so far.
std::vector<fs::path> pendingRecords(const fs::path& folder) {
    std::vector<fs::path> records;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().extension() == ".crashrecord" && !isOwnRecord(entry->path())) records.push_back(entry->path());
    }
    // Directory order is unspecified; sorting by path fixes which records reach the budget first.
    std::sort(records.begin(), records.end());
    return records;
}

}  // namespace

namespace CrashReports {

std::optional<Configuration> configuration(const QVariantMap& info) {
    const QString dsn = infoEntry(info, QStringLiteral("CrashReportingDSN"));
    if (dsn.isNull() || dsn.contains(QStringLiteral("//"))) return std::nullopt;
    const QUrl url(QStringLiteral("https://") + dsn, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https")) return std::nullopt;
    // The user name is the key that endpointOf hands to the transport, so an entry without one is
    // of no use.
    if (url.host().isEmpty() || url.userName().isEmpty()) return std::nullopt;
    // "user:@host" has an empty password, which still counts as one.
    const QString authority = dsn.left(dsn.indexOf(QLatin1Char('@')));
    // Only the part before "@" may not hold a colon, so "key@host:8443/7" passes and
    // "key:word@host/7" does not. Without an "@", left(-1) returns the whole entry, which is why
    // its presence is tested too.
    if (!dsn.contains(QLatin1Char('@')) || authority.contains(QLatin1Char(':'))) return std::nullopt;
    if (url.hasQuery() || url.hasFragment()) return std::nullopt;
    if (url.path().isEmpty() || url.path() == QStringLiteral("/")) return std::nullopt;
    if (infoEntry(info, QStringLiteral("CrashReportingProvider")) != QStringLiteral("vellumry")) return std::nullopt;
    const QString commit = infoEntry(info, QStringLiteral("CobaltmereSourceCommit"));
    if (commit.isNull() || !fullMatch(u"^[0-9a-f]{40}$", commit)) return std::nullopt;
    const QString version = infoEntry(info, QStringLiteral("CFBundleShortVersionString"));
    const QString build = infoEntry(info, QStringLiteral("CFBundleVersion"));
    if (version.isNull() || build.isNull()) return std::nullopt;
    const QString environment = infoEntry(info, QStringLiteral("CrashReportingEnvironment"));
    if (environment.isNull() || !fullMatch(u"^[a-z0-9][a-z0-9._-]{0,63}$", environment)) return std::nullopt;
    // Version 1.4.0 and build 52 give a release that ends in "@1.4.0+52." and the 40 digits of the
    // commit, after the bundle identifier.
    return Configuration{
        "https://" + dsn.toStdString(),
        std::string(buildinfo::kBundleIdentifier) + "@" + version.toStdString() + "+" + build.toStdString() + "." +
            commit.toStdString(),
        environment.toStdString(),
    };
}

// "key@host/7" is split into an address without the user part and "key", so the key travels in a
// request header and not in the URL.
Endpoint endpointOf(const Configuration& configuration) {
    const QUrl url(QString::fromStdString(configuration.dsn));
    QUrl withoutUser = url;
    withoutUser.setUserInfo(QString());
    return {withoutUser.toString(QUrl::FullyEncoded).toStdString(), url.userName().toStdString()};
}

// Gives a yes or no on the whole text and never shortens it. The byte check comes first, so the
// searches after it see plain ASCII, where one byte is one character.
bool isSymbolLike(std::string_view text) {
    if (text.empty() || text.size() > 400) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    if (text.find('/') != std::string_view::npos || text.find('~') != std::string_view::npos) return false;
    if (finds(u"[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}", text)) return false;
    const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits >= 7 && finds(u"\\d[\\d \\-().]{5,}\\d", text)) return false;
    std::size_t pieces = 0;
    std::istringstream words{std::string(text)};
    for (std::string word; std::getline(words, word, ' ');) {
        // Empty pieces come from repeated spaces and do not count as words.
        if (!word.empty()) ++pieces;
    }
    if (pieces < 3) return true;
    // Three or more words need a character typical of code: "void draw(int, char)" passes for its
    // parentheses, "could not open file" is refused.
    return text.find_first_of("()<>[]#:.,$_") != std::string_view::npos;
}

// Changes the trace in place. Addresses such as instruction_addr are not touched, so a frame whose
// names are dropped can still be resolved from them.
void scrubFrames(nlohmann::json& stacktrace) {
    if (!stacktrace.is_object()) return;
    const auto frames = stacktrace.find("frames");
    if (frames == stacktrace.end() || !frames->is_array()) return;
    for (nlohmann::json& frame : *frames) {
        if (!frame.is_object()) {
            // Replaced rather than removed, so the other frames keep their positions in the stack.
            frame = nlohmann::json::object();
            continue;
        }
        keepSymbolLike(frame, "function");
        keepSymbolLike(frame, "module");
        keepLastComponent(frame, "package");
        for (const char* key : {"filename", "abs_path", "context_line", "pre_context", "post_context", "vars"}) {
            frame.erase(key);
        }
    }
}

// Takes the event by value and returns the changed copy. Parts that are absent are skipped, so it
// also accepts events with sections eventOfRecord does not write, such as threads.
nlohmann::json scrub(nlohmann::json event) {
    if (!event.is_object()) return nlohmann::json::object();
    for (const char* key : {"user", "request", "server_name", "message", "logentry", "logger", "transaction",
                            "fingerprint", "tags", "extra", "modules", "breadcrumbs"}) {
        // Keys not listed above, such as event_id, timestamp and release, stay as they are.
        event.erase(key);
    }
    if (const auto contexts = event.find("contexts"); contexts != event.end()) {
        // Built anew from the allowed names instead of pruned, so an unknown section or name
        // cannot slip through. A "contexts" that is not an object ends up as an empty one.
        nlohmann::json kept = nlohmann::json::object();
        if (contexts->is_object()) {
            for (const auto& [section, names] : allowedContext()) {
                const auto values = contexts->find(section);
                if (values == contexts->end() || !values->is_object()) continue;
                nlohmann::json keptValues = nlohmann::json::object();
                for (const std::string& name : names) {
                    const auto value = values->find(name);
                    if (value == values->end()) continue;
                    // Only strings go through isSymbolLike. Numbers and booleans pass, so
                    // memory_size stays however many digits it has, while null, arrays and nested
                    // objects are dropped.
                    if (value->is_string() ? isSymbolLike(value->get<std::string>())
                                           : value->is_number() || value->is_boolean()) {
                        keptValues[name] = *value;
                    }
                }
                if (!keptValues.empty()) kept[section] = std::move(keptValues);
            }
        }
        *contexts = std::move(kept);
    }
    if (auto exceptions = event.find("exception"); exceptions != event.end() && exceptions->is_object()) {
        if (auto values = exceptions->find("values"); values != exceptions->end() && values->is_array()) {
            for (nlohmann::json& exception : *values) {
                if (!exception.is_object()) continue;
                // Overwritten without looking at it, since an exception's value is free text.
                exception["value"] = "";
                const auto type = exception.find("type");
                if (type == exception.end() || !type->is_string() || !isSymbolLike(type->get<std::string>())) {
                    // The type is replaced, not erased, so each exception object still has one.
                    exception["type"] = "Exception";
                }
                keepSymbolLike(exception, "module");
                if (auto mechanism = exception.find("mechanism"); mechanism != exception.end() && mechanism->is_object()) {
                    // The mechanism's type, handled flag and signal data remain.
                    for (const char* key : {"description", "data", "help_link"}) mechanism->erase(key);
                }
                if (auto trace = exception.find("stacktrace"); trace != exception.end()) scrubFrames(*trace);
            }
        }
    }
    if (auto threads = event.find("threads"); threads != event.end() && threads->is_object()) {
        if (auto values = threads->find("values"); values != threads->end() && values->is_array()) {
            for (nlohmann::json& thread : *values) {
                if (!thread.is_object()) continue;
                thread.erase("name");
                if (auto trace = thread.find("stacktrace"); trace != thread.end()) scrubFrames(*trace);
            }
        }
    }
    if (auto trace = event.find("stacktrace"); trace != event.end()) scrubFrames(*trace);
    if (auto meta = event.find("debug_meta"); meta != event.end() && meta->is_object()) {
        if (auto images = meta->find("images"); images != meta->end() && images->is_array()) {
            for (nlohmann::json& image : *images) {
                if (!image.is_object()) continue;
                // eventOfRecord fills code_file with the full path the loader used; here
                // "/usr/lib/libm.so.6" is cut to "libm.so.6".
                keepLastComponent(image, "name");
                keepLastComponent(image, "code_file");
                keepLastComponent(image, "debug_file");
            }
        }
    }
    return event;
}

// The test and the count share one lock, so two callers cannot both take the last place. The 20th
// call returns true and the 21st false. A place is not given back when the send fails.
bool Budget::admit() {
    std::lock_guard lock(mutex_);
    if (admitted_ >= kLimit) return false;
    ++admitted_;
    return true;
}

int Budget::admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
}

// Reading and then setting are two separate locks, so a decision based on the outcome is not
// atomic by itself; startOnce and stop depend on the serial queue for that.
AttemptGate::Outcome AttemptGate::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

void AttemptGate::set(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
}

// The returned function makes a new curl handle for each event, so calls share no connection or
// state. It blocks its caller until the transfer ends or times out.
Transport curlTransport(std::optional<fs::path> caFile) {
    return [caFile](const Endpoint& endpoint, const std::string& event) {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return false;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        const std::string key = "X-Crash-Reporting-Key: " + endpoint.key;
        // curl_slist_append copies the text, so `key` need not outlive this call, but the list
        // itself must last until the transfer is over.
        headers = curl_slist_append(headers, key.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the body; `event` outlives the transfer
        // because curl_easy_perform runs before this function returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, event.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(event.size()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        // Keeps libcurl from using signals for its timeouts, which would not be safe in a process
        // with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A redirect is not followed, so its 3xx status counts as a failed send.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        if (caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
        // Discards the response body, which libcurl would otherwise write to standard output.
        // Returning anything but the full size would abort the transfer. The "+" makes the lambda
        // a plain function pointer, as the variadic call requires.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        const CURLcode result = curl_easy_perform(curl);
        // Stays 0 when no response arrived.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return result == CURLE_OK && status >= 200 && status < 300;
    };
}

fs::path defaultFolder() { return logging::defaultLogFolder() / "Crashes"; }

// Looks up the module and name of each address and adds facts of the system as it is now, not as
// it was at the crash. Paths are still whole here, so the result must go through scrub before it
// is sent.
std::optional<nlohmann::json> eventOfRecord(std::string_view text, const Configuration& configuration) {
    const auto record = CrashCapture::parse(text);
    if (!record) return std::nullopt;
    auto moduleOf = [&](std::uint64_t address) -> const CrashCapture::Record::Module* {
        for (const auto& module : record->modules) {
            // The end is exclusive: with modules at 0x1000 to 0x3000 and 0x3000 to 0x5000, address
            // 0x3000 belongs to the second.
            if (module.start <= address && address < module.end) return &module;
        }
        return nullptr;
    };
    nlohmann::json frames = nlohmann::json::array();
    for (std::size_t i = 0; i < record->frames.size(); ++i) {
        const std::uint64_t address = record->frames[i];
        // The address is written even when no module holds it; such a frame has nothing else.
        nlohmann::json frame = {{"instruction_addr", hexAddress(address)}};
        if (const auto* module = moduleOf(address)) {
            // A return address points after its call: the call itself names the caller's line.
            const std::string name = CrashCapture::functionName(*module, i == 0 ? address : address - 1);
            if (!name.empty()) frame["function"] = name;
            frame["package"] = module->path;
            frame["image_addr"] = hexAddress(module->start);
        }
        frames.push_back(std::move(frame));
    }
    // Crash reports list the outermost frame first.
    std::reverse(frames.begin(), frames.end());
    nlohmann::json images = nlohmann::json::array();
    for (const auto& module : record->modules) {
        images.push_back({{"type", "elf"},
                          {"code_file", module.path},
                          {"code_id", module.buildID},
                          {"image_addr", hexAddress(module.start)},
                          {"image_size", module.end - module.start}});
    }
    const std::string type = signalName(record->signal);
    // The timestamp is that of the crash. The identifier is drawn on each call, so a record kept
    // after a failed send goes out under a new one at the next launch. After std::terminate the
    // exception's type says so, while the mechanism still names the signal, such as 6 and SIGABRT.
    return nlohmann::json{
        {"event_id", randomEventID()},
        {"timestamp", record->time},
        {"platform", "native"},
        {"level", "fatal"},
        {"release", configuration.release},
        {"environment", configuration.environment},
        {"exception",
         {{"values",
           {{{"type", record->terminate ? std::string("std::terminate") : type},
             {"value", ""},
             {"mechanism",
              {{"type", "signalhandler"}, {"handled", false}, {"meta", {{"signal", {{"number", record->signal}, {"name", type}}}}}}},
             {"stacktrace", {{"frames", std::move(frames)}}}}}}}},
        {"debug_meta", {{"images", std::move(images)}}},
        {"contexts", systemContext(configuration)},
    };
}

// Each record is handled on its own, so one that fails does not hold back the rest.
int sendPending(const fs::path& folder, const Configuration& configuration, Budget& budget, const Transport& transport) {
    int sent = 0;
    const Endpoint endpoint = endpointOf(configuration);
    for (const fs::path& file : pendingRecords(folder)) {
        std::error_code ignored;
        const auto text = readReportFile(file);
        const auto event = text ? eventOfRecord(*text, configuration) : std::nullopt;
        // Checked before the budget, so an unreadable record takes no place in it. It is removed
        // because it would otherwise come up again at every launch.
        if (!event) {
            fs::remove(file, ignored);
            continue;
        }
        // An event counts when it comes up for sending, before it is scrubbed.
        if (!budget.admit()) {
            // With 23 readable records and a fresh budget, the first 20 in path order are tried
            // and the last three are deleted unsent.
            fs::remove(file, ignored);
            continue;
        }
        const std::string body = scrub(*event).dump();
        if (transport(endpoint, body)) {
            ++sent;
            // Removed only after the endpoint accepted the event, so a process that dies in
            // between may send the same crash again.
            fs::remove(file, ignored);
        } else {
            crashLog().error("a crash report could not be sent; it is kept for the next launch");
        }
    }
    return sent;
}

void deletePending(const fs::path& folder) {
    std::error_code ignored;
    for (const fs::path& file : pendingRecords(folder)) fs::remove(file, ignored);
}

}  // namespace CrashReports

// MARK: the reporter

namespace {

// Holds no state, so its owner may destroy it without stopping the reporter. shared() is first
// created when one of these methods is called.
class SharedForwarder final : public CrashReporting {
public:
    void startIfEnabled() override { CrashReporter::shared().startIfEnabled(); }
    void apply(bool enabled) override { CrashReporter::shared().apply(enabled); }
    bool isConfigured() const override { return CrashReporter::shared().isConfigured(); }
};

}  // namespace

// Fills in the functions left empty, so later code calls them without checking. Nothing is
// installed or queued yet.
CrashReporter::CrashReporter(Conditions conditions, Places places)
    : conditions_(std::move(conditions)), places_(std::move(places)), queue_(std::make_unique<SerialExecutor>()) {
    if (!places_.transport) places_.transport = CrashReports::curlTransport();
    if (!places_.install) places_.install = [](const fs::path& folder) { return CrashCapture::install(folder); };
    if (!places_.uninstall) places_.uninstall = [] { CrashCapture::uninstall(); };
}

// Queued jobs use `this`, so they have to finish before the members go. This can take as long as
// the sends still waiting.
CrashReporter::~CrashReporter() { waitUntilIdle(); }

CrashReporter& CrashReporter::shared() {
    // Never deleted, so no destructor waits on the network at exit or runs after other statics are
    // gone. The setting is read anew at each start, while the table and the two launch flags are
    // fixed here. A setting that was never stored counts as off.
    static CrashReporter* reporter = new CrashReporter(
        Conditions{[] { return CobaltmereStorage::defaults().boolean("privacy.sendCrashReports").value_or(false); },
                   infoDictionary(), CobaltmereEnvironment::isTesting(), CobaltmereStorage::current().isProbeLaunch()},
        Places{});
    return *reporter;
}

std::unique_ptr<CrashReporting> CrashReporter::standard() { return std::make_unique<SharedForwarder>(); }

// Tells only whether the build's table is complete, not whether the setting is on or reporting has
// started.
bool CrashReporter::isConfigured() const { return CrashReports::configuration(conditions_.info).has_value(); }

void CrashReporter::startIfEnabled() {
    // Test runs and probe launches leave the owner's records alone, whatever the setting.
    if (conditions_.isTesting || conditions_.isProbeLaunch) return;
    // Read on the caller's thread, before anything is queued. A missing function counts as off.
    const bool on = conditions_.settingOn && conditions_.settingOn();
    if (!on) {
        // A record of a crash the owner no longer wants sent goes unsent.
        const fs::path folder = places_.folder;
        // Captures a copy of the folder, not `this`. A capture already installed stays installed;
        // apply(false) is what removes it.
        queue_->run([folder] { CrashReports::deletePending(folder); });
        return;
    }
    const auto configuration = CrashReports::configuration(conditions_.info);
    // Pending records stay in the folder in this case.
    if (!configuration) return;
    queue_->run([this, configuration = *configuration] { startOnce(configuration); });
}

// Turning on still goes by the stored setting, so that must be saved before this call; otherwise
// startIfEnabled finds it off and deletes the pending records.
void CrashReporter::apply(bool enabled) {
    if (enabled) {
        startIfEnabled();
        return;
    }
    queue_->run([this] { stop(); });
}

// Runs on the queue. A failed start is not tried again in this process, because stop returns only
// a started gate to idle. A start while already started sends nothing more.
void CrashReporter::startOnce(const CrashReports::Configuration& configuration) {
    switch (gate_.outcome()) {
    case CrashReports::AttemptGate::Outcome::failed:
        crashLog().error("crash reporting unavailable; Cobaltmere continues");
        return;
    case CrashReports::AttemptGate::Outcome::started:
        crashLog().notice("crash reporting started");
        return;
    case CrashReports::AttemptGate::Outcome::idle:
        break;
    }
    // Set before the attempt, so leaving early for whatever reason counts as a failure; only a
    // successful install replaces it.
    gate_.set(CrashReports::AttemptGate::Outcome::failed);
    if (!places_.install(places_.folder)) {
        crashLog().error("crash reporting unavailable; Cobaltmere continues");
        return;
    }
    gate_.set(CrashReports::AttemptGate::Outcome::started);
    crashLog().notice("crash reporting started");
    // Comes after the install, so a crash while old records are being sent is itself recorded.
    // After a stop and a new start, the same budget goes on counting.
    const int sent = CrashReports::sendPending(places_.folder, configuration, budget_, places_.transport);
    if (sent > 0) crashLog().notice("sent {} crash report(s)", {logging::publicArgument(std::int64_t{sent})});
}

void CrashReporter::stop() {
    // Turning reports off deletes what was not sent, whether or not reporting ran.
    CrashReports::deletePending(places_.folder);
    // When idle or failed, no capture of this reporter is in place, so there is nothing to remove.
    if (gate_.outcome() != CrashReports::AttemptGate::Outcome::started) return;
    places_.uninstall();
    // Idle again, so a later start may install the capture once more.
    gate_.set(CrashReports::AttemptGate::Outcome::idle);
    crashLog().notice("crash reporting turned off");
}

// Queues a job behind those already waiting and blocks until it has run; jobs added later are not
// waited for. Called from a job on this queue it would never return, since its own job could not
// start.
void CrashReporter::waitUntilIdle() {
    // Shared with the job, so the promise still exists while set_value finishes, even if the
    // waiting thread has already left this function.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    queue_->run([done] { done->set_value(); });
    future.wait();
}

}  // namespace cobaltmere::app
