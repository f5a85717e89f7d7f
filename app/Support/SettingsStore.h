#pragma once

#include <QObject>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cobaltmere::app {

// A settings file that exists but cannot be used (unreadable, not JSON, not one object).
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One suite of settings: a flat map from key to a JSON value (true/false, a number, a text, or
// an object), kept in one JSON file. Two layers are read: the suite's own values, and below
// them the registered defaults (never written to the file). A key with neither reads as absent,
// and every reader states its own default where it reads.
//
// Changes are held in memory at once and written to the file, whole and atomically (a synced
// temporary file renamed into place), within a quarter of a second, on flush(), and when the
// store is destroyed; so a crash loses at most the changes of that last moment, never the file.
//
// Thread safety: values may be read and changed from any thread. `changed` is emitted on the
// thread that made the change (queued to receivers living in other threads); the object itself
// belongs to the thread that created it, which must run an event loop for the timed writes.
class SettingsStore final : public QObject {
    Q_OBJECT
public:
    // Opens the suite kept in `file`; an empty path makes a suite that lives in memory only. A file that does not exist yet is an empty suite, and the
    // file and its folder are made on the first write. Throws SettingsError with a sentence
    // naming the file when the file exists but is unreadable or holds anything but one object.
    explicit SettingsStore(std::filesystem::path file, QObject* parent = nullptr);
    // Writes pending changes (failures are logged).
    ~SettingsStore() override;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The value read for `key`: the suite's own, else the registered default, else nullopt.
    std::optional<nlohmann::json> value(std::string_view key) const;
    // Whether the suite holds a value of its own for `key` (registered defaults do not count).
    bool hasOwnValue(std::string_view key) const;

    // Typed reads. Texts count as the values they spell, since launch arguments arrive as text:
    // "YES", "true" or "1" (any case) read as true, "NO", "false" or "0" as false, and a decimal
    // number as that number. A value of another type, or a text that spells nothing, reads as
    // absent so that the reader's default applies.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // An object value, as stored (bookmarks).
    std::optional<nlohmann::json> object(std::string_view key) const;

    // Stores `value` as the suite's own value of `key`. A number that is not finite, null, an
    // array, or text (a name, a value, a member's name) that is not valid UTF-8 is refused with
    // std::invalid_argument, since the file could not hold it faithfully; callers keep bytes
    // such as paths in an encoded form (FolderBookmark does).
    void set(std::string_view key, const nlohmann::json& value);
    void remove(std::string_view key);
    // Adds `values` below the suite's own values, replacing earlier registrations of the same keys.
    // Registered values live in memory only.
    void registerDefaults(const std::map<std::string, nlohmann::json>& values);

    // Writes pending changes now. Returns false when the file could not be written (the error is
    // logged); the values stay in memory and the next change or flush tries again. Never throws.
    bool flush();

signals:
    // The value read for `key` has changed (by set, remove or registerDefaults). Not emitted
    // when a change leaves the value read as it was.
    void changed(const QString& key);

private:
    std::optional<nlohmann::json> valueLocked(std::string_view key) const;
    // flush() without its guard: may throw.
    bool write();
    void scheduleWrite();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::mutex writeMutex_;  // keeps whole-file writes in the order of their snapshots
    std::map<std::string, nlohmann::json, std::less<>> own_;
    std::map<std::string, nlohmann::json, std::less<>> registered_;
    bool dirty_ = false;
    QTimer writeTimer_;
};

}  // namespace cobaltmere::app
