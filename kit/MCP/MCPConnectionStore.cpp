/*
 * Keeps the assistant connections in memory, mirrors their list to a file and caches their tokens
 * by connection id. A change edits the members under the lock, takes a numbered snapshot with
 * changeLocked() before letting go, and then passes that snapshot to persist(), which writes the
 * file and runs the observers. Readers copy what they need under the same lock. A token is saved
 * in the token store before its connection is listed, and cleared only after its connection has
 * left the list, so a stop in between leaves a stray token rather than a listed connection without
 * one.
 */
#include "MCP/MCPConnectionStore.h"

#include "Logging/Log.h"
#include "MCP/StoreFile.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace cobaltmere::mcp {

namespace {

using logging::privateArgument;
using logging::publicArgument;

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when several threads get here together.
const logging::Logger& storeLog() {
    static const logging::Logger logger("mcp");
    return logger;
}

// Trimmed of white space and line breaks (any in Unicode), then cut to `limit` user-perceived
// characters.
std::string cleanedName(std::string_view name, int limit) {
    // ICU turns ill-formed UTF-8 into U+FFFD, so a damaged name is cleaned like any other and does
    // not fail here.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // Both indexes count UTF-16 units. moveIndex32 steps over whole code points, so a surrogate
    // pair is never split.
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    // `end` is exclusive, so the character before it is the one tested. For a name of white space
    // only, `start` has already reached `end` and the result is empty, which add() and rename()
    // check for.
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(previous))) break;
        end = previous;
    }
    // This is a read-only alias of the buffer in `text`, not a copy, so `text` must stay alive and
    // unchanged for as long as `trimmed` is used.
    icu::UnicodeString trimmed = text.tempSubStringBetween(start, end);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the name is kept at full length; failing to cut is not a reason to
    // refuse it.
    if (U_SUCCESS(status)) {
        characters->setText(trimmed);
        int32_t boundary = characters->first();
        // Each next() moves to the end of one more character. With a limit of 60, a text of 61
        // stops at the end of its 60th and is cut there; one of exactly 60 stops at its own length
        // and one of 59 reaches DONE, so both stay whole. An emoji built from several code points
        // counts once.
        for (int count = 0; count < limit && boundary != icu::BreakIterator::DONE; ++count) boundary = characters->next();
        if (boundary != icu::BreakIterator::DONE && boundary < trimmed.length()) trimmed.truncate(boundary);
    }
    std::string result;
    trimmed.toUTF8String(result);
    return result;
}

// Translates the random source's failure into the error type that add() and migrateLegacyToken()
// promise to their callers.
UUID newIdentity() {
    try {
        return UUID::random();
    } catch (const std::runtime_error&) {
        throw MCPConnectionError::randomUnavailable();
    }
}

// `missing` and `failed` must stay apart: the constructor treats the first as an empty list that
// may be written later, and the second as a file that must not be overwritten.
enum class FileRead { missing, read, failed };

// Appends the whole file to `content`. On `failed`, `failure` holds the system's error text and
// `content` may hold a partial read, so it must not be decoded.
FileRead readWholeFile(const std::filesystem::path& file, std::string& content, std::string& failure) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // Under a regular file nothing can exist, so that is missing too, not unreadable.
        if (errno == ENOENT || errno == ENOTDIR) return FileRead::missing;
        failure = std::strerror(errno);
        return FileRead::failed;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            // The text is taken before close(), which may change errno.
            failure = std::strerror(errno);
            ::close(descriptor);
            return FileRead::failed;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return FileRead::read;
}

// Renames `file` to the first free "<name>.unreadable", "<name>.unreadable-2"… beside it,
// never replacing anything. The new name, or nothing.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
    // The bound keeps start-up from looping without end. Once a thousand names are taken the
    // result is nothing, and the constructor then blocks writing.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::filesystem::path target = file;
        target += attempt == 1 ? ".unreadable" : ".unreadable-" + std::to_string(attempt);
        // The kernel checks for the target and renames in one step, so a file created by another
        // process in the meantime cannot be replaced, as it could be with a separate existence
        // test.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        // Other errors, such as a missing permission, would not go away with another name, so
        // trying further numbers is pointless.
        if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
        // File systems without RENAME_NOREPLACE: a hard link cannot replace either.
        if (::link(file.c_str(), target.c_str()) == 0) {
            ::unlink(file.c_str());
            return target;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// The writer gets the path even if the file turns out to be unreadable; `writeBlocked_` is what
// keeps persist() from using it then.
MCPConnectionStore::MCPConnectionStore(std::optional<std::filesystem::path> file, std::shared_ptr<MCPTokenStore> tokens,
                                       MCPToken::RandomSource random)
    : tokens_(std::move(tokens)),
      random_(std::move(random)),
      writer_(std::make_unique<storefile::SerialFileWriter>(file)) {
    // Tests the member, since the parameter `tokens` has been moved from by now.
    if (!tokens_) throw std::invalid_argument("a connection store needs a token store");
    if (file) {
        std::string content;
        std::string failure;
        switch (readWholeFile(*file, content, failure)) {
            case FileRead::missing: break;
            case FileRead::failed:
                // From here on each persist() reports this text instead of writing, and the list
                // starts empty in memory.
                writeBlocked_ = "the connections file could not be read (" + failure + ")";
                storeLog().error("mcp connections could not be read: {}", {publicArgument(failure)});
                break;
            case FileRead::read:
                // When decoding fails but the file could be moved, the store starts empty with
                // writing allowed, because the path is free again.
                if (auto decoded = decodeConnectionsFile(content)) {
                    connections_ = std::move(*decoded);
                } else if (const auto aside = moveAside(*file)) {
                    storeLog().error("mcp connections file could not be decoded; it was kept as {}",
                                {privateArgument(aside->string())});
                } else {
                    writeBlocked_ = "the connections file could not be decoded or kept aside";
                    storeLog().error("mcp connections file could not be decoded, nor kept aside: {}",
                                {publicArgument(std::strerror(errno))});
                }
                break;
        }
    }

    // Still inside the constructor: nobody else can see the store yet, so no lock is needed.
    for (const MCPConnection& connection : connections_) {
        std::optional<std::string> token;
        // The try block is inside the loop so that one token that fails to load does not keep the
        // remaining connections from loading theirs.
        try {
            token = tokens_->load(connection.account());
        } catch (const std::exception& error) {
            storeLog().error("mcp: the token of connection {} could not be loaded: {}",
                        {publicArgument(connection.id.text()), publicArgument(error.what())});
        }
        // A stored token must also have the right form. Without an entry in `secrets_`,
        // authenticate() passes the connection over, while all() still lists it.
        if (token && MCPToken::isWellFormed(*token)) {
            secrets_.insert_or_assign(connection.id, std::move(*token));
        } else {
            unreadable_.insert(connection.id);
        }
    }
}

// Defaulted here because the header only declares SerialFileWriter, and the unique_ptr needs the
// complete type to destroy it.
MCPConnectionStore::~MCPConnectionStore() = default;

std::vector<MCPConnection> MCPConnectionStore::all() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Returns a copy: a pointer into `connections_` could dangle as soon as the lock is released and
// another thread changes the list.
std::optional<MCPConnection> MCPConnectionStore::connection(const UUID& id) const {
    std::lock_guard lock(mutex_);
    for (const MCPConnection& connection : connections_) {
        if (connection.id == id) return connection;
    }
    return std::nullopt;
}

// An unlisted id and a listed connection with an unreadable token both give nothing; unreadable()
// tells them apart.
std::optional<std::string> MCPConnectionStore::token(const UUID& id) const {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(id);
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

std::set<UUID> MCPConnectionStore::unreadable() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
}

// Call it after the edit, since it copies the list as it stands. Raising the version under the
// same lock makes version order equal edit order: if edits 7 and 8 reach the writer the wrong way
// round, their numbers still show which is newer. Copying the observers lets them run without the
// lock, so they may call back into the store.
MCPConnectionStore::Change MCPConnectionStore::changeLocked() {
    Change change{connections_, {}, ++version_};
    for (const auto& entry : observers_) change.observers.push_back(entry.second);
    return change;
}

// Must be called without the lock: it takes `mutex_` itself, and a std::mutex cannot be locked
// twice by one thread.
bool MCPConnectionStore::persist(const Change& change) {
    bool written = true;
    if (writer_->file()) {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            failure = writeBlocked_;
        }
        if (!failure) {
            // Encodes the snapshot, not `connections_`, so the file gets exactly the state this
            // version stands for even if other threads have moved on.
            failure = writer_->write(change.version, [&] { return encodeConnectionsFile(change.connections); });
        }
        if (failure) {
            storeLog().error("mcp connections could not be saved: {}", {publicArgument(*failure)});
            written = false;
        }
    }
    // Observers run after a failed write too, because the change in memory stands either way.
    for (const Observer& observer : change.observers) observer();
    return written;
}

std::pair<MCPConnection, std::string> MCPConnectionStore::add(std::string_view name, MCPScopeSet scopes, Date now) {
    std::string cleaned = cleanedName(name, maxNameCharacters);
    if (cleaned.empty()) throw MCPConnectionError::emptyName();
    MCPConnection connection{newIdentity(), std::move(cleaned), now, std::nullopt, std::move(scopes)};
    std::string token = MCPToken::generate(random_);
    try {
        // Saved before the lock is taken and the list touched, so a failure here has nothing to
        // undo.
        tokens_->save(token, connection.account());
    } catch (const std::exception& error) {
        throw MCPConnectionError::tokenUnavailable(error.what());
    }
    Change change;
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        secrets_.insert_or_assign(connection.id, token);
        change = changeLocked();
    }
    // The result is ignored on purpose of keeping the connection usable: it works in this process
    // even when the file could not be written, and persist() has logged that.
    persist(change);
    return {std::move(connection), std::move(token)};
}

void MCPConnectionStore::revoke(const UUID& id) {
    // The copy is needed later: the token's account comes from the connection, which is gone from
    // the list by then.
    const std::optional<MCPConnection> listed = connection(id);
    if (!listed) throw MCPConnectionError::notFound();
    Change change;
    {
        std::lock_guard lock(mutex_);
        // Removes every entry with the id, while the other edits take the first, so a duplicate in
        // the file cannot outlive its revocation.
        std::erase_if(connections_, [&](const MCPConnection& connection) { return connection.id == id; });
        secrets_.erase(id);
        unreadable_.erase(id);
        change = changeLocked();
    }
    persist(change);
    try {
        tokens_->clear(listed->account());
    } catch (const std::exception& error) {
        // The connection is gone either way; its token can no longer authenticate in this
        // process, and at the next launch it belongs to no listed connection.
        storeLog().error("mcp: the token of revoked connection {} could not be removed: {}",
                    {publicArgument(id.text()), publicArgument(error.what())});
    }
}

// authenticate() reads the list afresh, so the next call with this connection's token gets the new
// scopes. Passing the scopes it already has still writes the file and runs the observers.
void MCPConnectionStore::setScopes(MCPScopeSet scopes, const UUID& id) {
    Change change;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(connections_.begin(), connections_.end(),
                                        [&](const MCPConnection& connection) { return connection.id == id; });
        if (found == connections_.end()) return;
        found->scopes = std::move(scopes);
        change = changeLocked();
    }
    persist(change);
}

void MCPConnectionStore::rename(const UUID& id, std::string_view name) {
    // Cleaned before the lock is taken, so that the ICU work does not hold up other threads.
    std::string cleaned = cleanedName(name, maxNameCharacters);
    if (cleaned.empty()) return;
    Change change;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(connections_.begin(), connections_.end(),
                                        [&](const MCPConnection& connection) { return connection.id == id; });
        if (found == connections_.end()) return;
        found->name = std::move(cleaned);
        change = changeLocked();
    }
    persist(change);
}

std::optional<MCPCaller> MCPConnectionStore::authenticate(std::string_view token) const {
    std::vector<std::pair<MCPConnection, std::string>> candidates;
    {
        std::lock_guard lock(mutex_);
        for (const MCPConnection& connection : connections_) {
            const auto secret = secrets_.find(connection.id);
            if (secret != secrets_.end()) candidates.emplace_back(connection, secret->second);
        }
    }
    // Points into `candidates`, which no longer changes, so it stays valid until the caller is
    // built. Should two connections share a token, the later one in the list wins.
    const MCPConnection* match = nullptr;
    for (const auto& [connection, secret] : candidates) {
        // Every token is compared, whatever matched before, so the time does not tell which.
        if (MCPToken::constantTimeEquals(token, secret)) match = &connection;
    }
    if (match == nullptr) return std::nullopt;
    return MCPCaller(*match);
}

void MCPConnectionStore::touch(const UUID& id, Date date) {
    Change change;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(connections_.begin(), connections_.end(),
                                        [&](const MCPConnection& connection) { return connection.id == id; });
        if (found == connections_.end()) return;
        // With a last noted use at 12:00:00, one at 12:00:59 is dropped and one at 12:01:00 is
        // noted. A `date` before the noted one gives a negative difference and is dropped too, so
        // the time never moves backwards.
        if (found->lastUsedAt && date - *found->lastUsedAt < std::chrono::seconds(60)) return;
        found->lastUsedAt = date;
        change = changeLocked();
    }
    persist(change);
}

std::optional<MCPConnection> MCPConnectionStore::migrateLegacyToken(std::string_view name, MCPScopeSet scopes, Date now) {
    std::optional<std::string> legacy;
    try {
        legacy = tokens_->load(legacyAccount);
    } catch (const std::exception&) {
        // Nothing has been touched yet, so a later launch can try again.
        return std::nullopt;
    }
    if (!legacy) return std::nullopt;
    const auto clearLegacy = [&] {
        try {
            tokens_->clear(legacyAccount);
        } catch (const std::exception& error) {
            storeLog().error("mcp: the earlier token could not be removed: {}", {publicArgument(error.what())});
        }
    };
    if (!MCPToken::isWellFormed(*legacy)) {
        clearLegacy();
        return std::nullopt;
    }

    MCPConnection connection{newIdentity(), std::string(name), now, std::nullopt, std::move(scopes)};
    try {
        // The token is copied to its new account first and the old entry cleared last, so a stop
        // at any point in between still leaves the old one to start from.
        tokens_->save(*legacy, connection.account());
    } catch (const std::exception& error) {
        // The earlier token stays where it was, so the next launch tries again.
        storeLog().error("mcp: the earlier token could not be moved: {}", {publicArgument(error.what())});
        return std::nullopt;
    }
    Change change;
    {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        secrets_.insert_or_assign(connection.id, *legacy);
        change = changeLocked();
    }
    if (!persist(change)) {
        // The connection works in this process, but the file does not list it; keeping the
        // earlier token lets the next launch move it again rather than lose it.
        storeLog().error("mcp: the earlier token was kept, since its connection could not be saved");
        return connection;
    }
    clearLegacy();
    return connection;
}

UUID MCPConnectionStore::observe(Observer observer) {
    // Made before locking, so a failure of the random source leaves the store as it was. The
    // callback is run for changes whose snapshot is taken after it was added.
    const UUID id = UUID::random();
    std::lock_guard lock(mutex_);
    observers_.insert_or_assign(id, std::move(observer));
    return id;
}

}  // namespace cobaltmere::mcp
