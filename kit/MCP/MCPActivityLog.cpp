/*
 * Records how assistant requests ended in a capped in-memory list and mirrors that list to a JSON
 * file. A change runs in two steps: under the mutex the list is edited and copied together with a
 * new version number and the current observers; then, with the mutex released, that copy is
 * encoded, written and announced. At construction the decoder fills the list from the file.
 * Encoder and decoder must agree on member names and outcome words, because a single entry that
 * does not decode makes the whole log start empty.
 */
#include "MCP/MCPActivityLog.h"

#include "Logging/Log.h"
#include "MCP/JSONValue.h"
#include "MCP/StoreFile.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace cobaltmere::mcp {

namespace {

using logging::publicArgument;

// outcomeFromRawValue searches this list, so a new outcome must be added here as well as in
// rawValue. Left out, it would still be written to the file, but the file would then be rejected
// on reading.
constexpr std::array kOutcomes{MCPActivityEntry::Outcome::ok,          MCPActivityEntry::Outcome::toolError,
                               MCPActivityEntry::Outcome::refused,     MCPActivityEntry::Outcome::unavailable,
                               MCPActivityEntry::Outcome::denied,      MCPActivityEntry::Outcome::limited};

constexpr std::size_t kClientCharacters = 40;

const logging::Logger& log() {
    static const logging::Logger logger("mcp");
    return logger;
}

bool isClientCharacter(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == '.' || character == '_' || character == '/' ||
           character == '-';
}

// Absent and null both give nothing and leave the flag alone. A value of another type clears it,
// and since the flag is not set back to true here, one flag can collect the result of several
// calls.
std::optional<std::string> optionalText(const JSONValue& entry, std::string_view key, bool& valid) {
    const JSONValue* value = entry.member(key);
    if (value == nullptr || value->isNull()) return std::nullopt;
    if (!value->stringValue()) valid = false;
    return value->stringValue() ? std::optional<std::string>(*value->stringValue()) : std::nullopt;
}

std::optional<std::int64_t> wholeNumber(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    return value->intValue();
}

}  // namespace

std::string_view rawValue(MCPActivityEntry::Outcome outcome) {
    switch (outcome) {
        case MCPActivityEntry::Outcome::ok: return "ok";
        case MCPActivityEntry::Outcome::toolError: return "toolError";
        case MCPActivityEntry::Outcome::refused: return "refused";
        case MCPActivityEntry::Outcome::unavailable: return "unavailable";
        case MCPActivityEntry::Outcome::denied: return "denied";
        case MCPActivityEntry::Outcome::limited: return "limited";
    }
    return "";
}

std::optional<MCPActivityEntry::Outcome> outcomeFromRawValue(std::string_view word) {
    for (const auto outcome : kOutcomes) {
        if (rawValue(outcome) == word) return outcome;
    }
    return std::nullopt;
}

// For "  Foo/1.2 (X11)" start is 2 and end is 9, which gives "Foo/1.2". With no space after the
// word, npos makes substr take the rest. The limit counts kept characters, not those skipped. A
// first word with nothing to keep, such as "(+)", gives nothing; the second word is not tried.
std::optional<std::string> MCPActivityEntry::clientFromUserAgent(std::optional<std::string_view> userAgent) {
    if (!userAgent) return std::nullopt;
    const std::size_t start = userAgent->find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = userAgent->find(' ', start);
    const std::string_view first = userAgent->substr(start, end == std::string_view::npos ? end : end - start);
    std::string client;
    for (const char character : first) {
        if (client.size() == kClientCharacters) break;
        if (isClientCharacter(character)) client.push_back(character);
    }
    if (client.empty()) return std::nullopt;
    return client;
}

std::string encodeActivityFile(const std::vector<MCPActivityEntry>& entries) {
    JSONValue::Array list;
    list.reserve(entries.size());
    for (const MCPActivityEntry& entry : entries) {
        JSONValue::Object members{
            {"action", JSONValue(entry.action)},
            {"date", storefile::encodeDate(entry.date)},
            {"id", JSONValue(entry.id.text())},
            {"milliseconds", JSONValue(entry.milliseconds)},
            {"outcome", JSONValue(rawValue(entry.outcome))},
        };
        if (entry.client) members.emplace("client", JSONValue(*entry.client));
        if (entry.connection) members.emplace("connection", JSONValue(*entry.connection));
        if (entry.connectionID) members.emplace("connectionID", JSONValue(entry.connectionID->text()));
        if (entry.resultCount) members.emplace("resultCount", JSONValue(*entry.resultCount));
        list.emplace_back(std::move(members));
    }
    return encodeForFile(JSONValue(std::move(list)), JSONFileLayout::compact);
}

// All or nothing: one bad entry discards the whole list instead of being skipped, so callers do
// not get a history with silent gaps.
std::optional<std::vector<MCPActivityEntry>> decodeActivityFile(std::string_view bytes) {
    const std::optional<JSONValue> document = JSONValue::parse(bytes);
    if (!document || !document->arrayValue()) return std::nullopt;
    std::vector<MCPActivityEntry> entries;
    // The cap limits the memory reserved up front, not the entries returned: a longer array is
    // still decoded in full, and the constructor trims it.
    entries.reserve(std::min(document->arrayValue()->size(), MCPActivityLog::capacity));
    for (const JSONValue& element : *document->arrayValue()) {
        const JSONValue* action = element.member("action");
        const JSONValue* date = element.member("date");
        const JSONValue* id = element.member("id");
        const JSONValue* outcome = element.member("outcome");
        const auto milliseconds = wholeNumber(element.member("milliseconds"));
        if (!action || !action->stringValue() || !date || !id || !id->stringValue() || !outcome ||
            !outcome->stringValue() || !milliseconds) {
            return std::nullopt;
        }
        const auto identity = UUID::fromText(*id->stringValue());
        const auto when = storefile::decodeDate(*date);
        const auto result = outcomeFromRawValue(*outcome->stringValue());
        if (!identity || !when || !result) return std::nullopt;
        // The values follow the declaration order of the struct's fields. The four empty ones are
        // client, connectionID, connection and resultCount, filled in below when present.
        MCPActivityEntry entry{*identity, *when, *action->stringValue(), std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, *result, *milliseconds};

        bool valid = true;
        entry.client = optionalText(element, "client", valid);
        entry.connection = optionalText(element, "connection", valid);
        // Text that is not a UUID fails at once, while a value that is not text comes back empty
        // and is caught by the flag check after the optional members.
        if (const auto connectionID = optionalText(element, "connectionID", valid)) {
            entry.connectionID = UUID::fromText(*connectionID);
            if (!entry.connectionID) return std::nullopt;
        }
        if (const JSONValue* count = element.member("resultCount"); count && !count->isNull()) {
            entry.resultCount = count->intValue();
            if (!entry.resultCount) return std::nullopt;
        }
        if (!valid) return std::nullopt;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// No lock is needed, as no other thread can hold the object yet. Loading leaves the version at 0
// and writes nothing, so a file longer than the capacity stays as it is until the first change.
MCPActivityLog::MCPActivityLog(std::optional<std::filesystem::path> file)
    : writer_(std::make_unique<storefile::SerialFileWriter>(file)) {
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) return;
    if (auto decoded = decodeActivityFile(content.str())) {
        // record inserts at the front, so the entries cut from the end are the oldest recorded.
        if (decoded->size() > capacity) decoded->erase(decoded->begin() + capacity, decoded->end());
        items_ = std::move(*decoded);
    }
}

// Defined here because the header only declares SerialFileWriter, and destroying the unique_ptr
// needs the complete type.
MCPActivityLog::~MCPActivityLog() = default;

std::vector<MCPActivityEntry> MCPActivityLog::entries() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<MCPActivityEntry> MCPActivityLog::entries(const UUID& connectionID) const {
    std::lock_guard lock(mutex_);
    std::vector<MCPActivityEntry> matching;
    for (const MCPActivityEntry& entry : items_) {
        if (entry.connectionID == connectionID) matching.push_back(entry);
    }
    return matching;
}

// The caller must hold mutex_. Copying the list and raising the version under the same lock ties
// them together: of two changes numbered 7 and 8, the list carried by 8 is the later one,
// whichever thread reaches the writer first.
MCPActivityLog::Change MCPActivityLog::changeLocked() {
    Change change{items_, {}, ++version_};
    for (const auto& entry : observers_) change.observers.push_back(entry.second);
    return change;
}

void MCPActivityLog::record(MCPActivityEntry entry) {
    // The log line carries just the first 8 characters of the connection's id, or "-" without one.
    // It is built before the entry is moved into the list, and a missing result count appears as
    // -1.
    const std::string connectionPrefix = entry.connectionID ? entry.connectionID->text().substr(0, 8) : "-";
    log().info("mcp {} {} {} results={} {} ms",
               {publicArgument(connectionPrefix), publicArgument(entry.action), publicArgument(rawValue(entry.outcome)),
                publicArgument(entry.resultCount.value_or(-1)), publicArgument(entry.milliseconds)});
    Change change;
    {
        std::lock_guard lock(mutex_);
        items_.insert(items_.begin(), std::move(entry));
        // With 1,000 entries held, the insert makes 1,001 and this drops the last.
        if (items_.size() > capacity) items_.erase(items_.begin() + capacity, items_.end());
        change = changeLocked();
    }
    // Called after the lock is released, so an observer can call entries or stopObserving without
    // deadlocking on the non-recursive mutex.
    persist(change);
}

void MCPActivityLog::clear() {
    Change change;
    {
        std::lock_guard lock(mutex_);
        items_.clear();
        change = changeLocked();
    }
    persist(change);
}

// Works from the snapshot alone and must be called without mutex_ held. A failed write is logged
// and the observers still run, since the list in memory has changed either way.
void MCPActivityLog::persist(const Change& change) {
    if (const auto failure = writer_->write(change.version, [&] { return encodeActivityFile(change.entries); })) {
        log().error("mcp activity could not be saved: {}", {publicArgument(*failure)});
    }
    for (const Observer& observer : change.observers) observer();
}

UUID MCPActivityLog::observe(Observer observer) {
    const UUID id = UUID::random();
    std::lock_guard lock(mutex_);
    observers_.insert_or_assign(id, std::move(observer));
    return id;
}

// A change whose snapshot was taken before the removal still calls the observer afterwards, so
// anything it refers to must outlive such a call.
void MCPActivityLog::stopObserving(const UUID& registration) {
    std::lock_guard lock(mutex_);
    observers_.erase(registration);
}

}  // namespace cobaltmere::mcp
