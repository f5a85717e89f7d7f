/*
 * Keeps settings as two maps in memory, the suite's own values over registered defaults, and saves
 * the first to a JSON file. set and remove change the map under mutex_, mark it dirty, start a
 * short timer on the store's thread, and emit changed after the lock is released. The timer, the
 * application's end and the destructor all go through flush to write, which snapshots the values
 * under mutex_ and does the disk work under writeMutex_ alone. The typed readers build on value
 * and turn whatever cannot be converted into nullopt.
 */
#include "Support/SettingsStore.h"

#include "Archive/AtomicFile.h"
#include "Logging/Log.h"
#include "SQLiteKit/UTF8.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cobaltmere::app {
namespace {

const logging::Logger& settingsStoreLog() {
    static const logging::Logger log("storage");
    return log;
}

// Long enough to gather the changes of a divider drag into one write, short enough that a
// change is on disk before anyone could notice it was not.
constexpr int kWriteDelayMilliseconds = 250;

std::string lowercased(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The number must fill the whole text, and from_chars takes no leading space or plus sign: "1e3"
// reads as 1000, while "12px", " 5" and "+5" read as absent. It also accepts "inf" and "nan",
// which the finite check turns away.
std::optional<double> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc() || stop != end || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

// The file is JSON, which holds only UTF-8 text: a text of other bytes (a Linux path may be
// any bytes) would make the whole file unwritable, so it is refused where it comes in.
bool isStorable(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return true;
    case nlohmann::json::value_t::string:
        return sqlitekit::isValidUTF8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_float:
        return std::isfinite(value.get<double>());
    // A null passes as a member of an object, though set refuses it as a whole value; an array is
    // refused at any depth.
    case nlohmann::json::value_t::object:
        return std::all_of(value.items().begin(), value.items().end(), [](const auto& member) {
            return sqlitekit::isValidUTF8(member.key()) && (member.value().is_null() || isStorable(member.value()));
        });
    default:
        return false;
    }
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, QObject* parent)
    : QObject(parent), file_(std::move(file)) {
    std::error_code error;
    if (file_.empty()) {
        // In memory only: nothing to read.
    } else if (std::filesystem::exists(file_, error)) {
        std::ifstream input(file_, std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        if (!input.good() && !input.eof()) {
            throw SettingsError("the settings file " + file_.string() + " cannot be read");
        }
        // With exceptions off, bad JSON comes back as a discarded value. An existing file of zero
        // bytes is bad JSON too and is refused, unlike a missing one.
        const nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            throw SettingsError("the settings file " + file_.string() + " does not hold settings");
        }
        // Values are taken as found, without isStorable, so an array in the file survives the next
        // write even though the typed readers treat it as absent.
        for (const auto& [key, value] : parsed.items()) own_.emplace(key, value);
    } else if (error) {
        throw SettingsError("the settings file " + file_.string() + " cannot be read: " + error.message());
    }
    writeTimer_.setSingleShot(true);
    writeTimer_.setInterval(kWriteDelayMilliseconds);
    connect(&writeTimer_, &QTimer::timeout, this, [this] { flush(); });
    // Process-wide stores outlive the application object: write before its event loop is gone.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            writeTimer_.stop();
            flush();
        });
    }
}

SettingsStore::~SettingsStore() {
    flush();
}

// Call with mutex_ held; it is not recursive, so calling value() from a locked section would
// deadlock. Returns a copy, which stays valid after the lock is released.
std::optional<nlohmann::json> SettingsStore::valueLocked(std::string_view key) const {
    if (const auto own = own_.find(key); own != own_.end()) return own->second;
    if (const auto registered = registered_.find(key); registered != registered_.end()) return registered->second;
    return std::nullopt;
}

std::optional<nlohmann::json> SettingsStore::value(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    return valueLocked(key);
}

bool SettingsStore::hasOwnValue(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    return own_.find(key) != own_.end();
}

// An own value of the wrong type still hides a registered default: own text "maybe" over a default
// of true reads as absent, not as true.
std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (stored->is_boolean()) return stored->get<bool>();
    if (stored->is_number()) return stored->get<double>() != 0;
    if (stored->is_string()) {
        const std::string text = lowercased(stored->get<std::string>());
        if (text == "yes" || text == "true" || text == "1") return true;
        if (text == "no" || text == "false" || text == "0") return false;
    }
    return std::nullopt;
}

std::optional<double> SettingsStore::number(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (stored->is_number()) return stored->get<double>();
    if (stored->is_string()) return parseNumber(stored->get<std::string>());
    return std::nullopt;
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (stored->is_number_integer()) return stored->get<std::int64_t>();
    // Reached by floats and texts: 42.0 and "42" give 42, while 1.5 is absent.
    const auto asNumber = number(key);
    // Only whole numbers inside the range that a double still counts exactly.
    if (asNumber && std::trunc(*asNumber) == *asNumber && std::fabs(*asNumber) <= 9007199254740992.0) {
        return static_cast<std::int64_t>(*asNumber);
    }
    return std::nullopt;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    const auto stored = value(key);
    if (stored && stored->is_string()) return stored->get<std::string>();
    return std::nullopt;
}

std::optional<nlohmann::json> SettingsStore::object(std::string_view key) const {
    const auto stored = value(key);
    if (stored && stored->is_object()) return stored;
    return std::nullopt;
}

void SettingsStore::set(std::string_view key, const nlohmann::json& value) {
    if (!sqlitekit::isValidUTF8(key)) {
        throw std::invalid_argument("a setting whose name is not UTF-8 text cannot be stored");
    }
    if (!isStorable(value)) {
        throw std::invalid_argument("the setting " + std::string(key) + " cannot be stored: its value is not a "
                                    "finite number, UTF-8 text, true or false, or an object of those");
    }
    bool differs = false;
    {
        const std::lock_guard lock(mutex_);
        // Must be asked before the insert. Storing a value equal to the registered default gives
        // the suite its own copy and a write, but no signal, since readers see no change.
        differs = valueLocked(key) != value;
        const auto own = own_.find(key);
        if (own != own_.end() && own->second == value) return;
        own_.insert_or_assign(std::string(key), value);
        dirty_ = true;
    }
    scheduleWrite();
    // Emitted with mutex_ released, because a directly connected receiver may read the store at
    // once and would otherwise deadlock.
    if (differs) emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

void SettingsStore::remove(std::string_view key) {
    bool differs = false;
    {
        const std::lock_guard lock(mutex_);
        const auto own = own_.find(key);
        if (own == own_.end()) return;
        const nlohmann::json old = own->second;
        own_.erase(own);
        // After the erase the default shows through: own 5 over default 3 now reads 3 and is
        // announced, own 3 over default 3 is not.
        differs = valueLocked(key) != std::optional<nlohmann::json>(old);
        dirty_ = true;
    }
    scheduleWrite();
    if (differs) emit changed(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
}

void SettingsStore::registerDefaults(const std::map<std::string, nlohmann::json>& values) {
    std::vector<std::string> changedKeys;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [key, value] : values) {
            const auto before = valueLocked(key);
            registered_.insert_or_assign(key, value);
            // A key the suite has its own value for reads as before, so it is not reported.
            // Nothing is marked dirty, as defaults are not written.
            if (valueLocked(key) != before) changedKeys.push_back(key);
        }
    }
    for (const std::string& key : changedKeys) emit changed(QString::fromStdString(key));
}

bool SettingsStore::flush() {
    // Called from a timer, a destructor and the application's last moments: nothing may leave.
    try {
        return write();
    } catch (const std::exception& error) {
        settingsStoreLog().error("could not write the settings file {}: {}",
                           {logging::privateArgument(file_.string()), logging::privateArgument(error.what())});
    } catch (...) {
        settingsStoreLog().error("could not write the settings file {}", {logging::privateArgument(file_.string())});
    }
    return false;
}

bool SettingsStore::write() {
    // Taken before mutex_, and no path takes them the other way round, which rules out a deadlock
    // between the two. mutex_ is let go before the disk work, so readers do not wait for it.
    const std::lock_guard writeLock(writeMutex_);
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        if (!dirty_ || file_.empty()) return true;
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [key, value] : own_) document[key] = value;
        // Stays dirty when even the text cannot be made, so nothing is lost from memory.
        text = document.dump(2) + "\n";
        // Cleared in the same locked section as the snapshot: a change that arrives during the
        // disk write marks the store dirty again and gets a write of its own.
        dirty_ = false;
    }
    try {
        std::filesystem::create_directories(file_.parent_path());
        archive::writeFileAtomically(file_, text, 0600);
        return true;
    } catch (const std::exception& error) {
        {
            const std::lock_guard lock(mutex_);
            dirty_ = true;
        }
        settingsStoreLog().error("could not write the settings file {}: {}",
                           {logging::privateArgument(file_.string()), logging::privateArgument(error.what())});
        return false;
    }
}

void SettingsStore::scheduleWrite() {
    // The timer belongs to the store's own thread; a change made elsewhere asks that thread.
    QMetaObject::invokeMethod(
        this, [this] {
            // A running timer is left alone: changes at 0, 100 and 240 ms share the write at 250
            // ms, whereas restarting it would put the write off for as long as changes keep
            // coming.
            if (!writeTimer_.isActive()) writeTimer_.start();
        },
        Qt::AutoConnection);
}

}  // namespace cobaltmere::app
