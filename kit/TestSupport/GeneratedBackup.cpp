/*
 * Builds a made-up Messages database, and the backup around it, from a plan, and tallies while
 * writing what a reader of that backup should find. Who sends a message, its kind, its date and
 * its attachment follow from its index by arithmetic; only the wording comes from one running
 * random sequence, so messages must be made in order. Handles are written first, then chats, then
 * one loop writes each message with its joins and attachment. The database must be committed and
 * closed before it is added to the backup, which is built last.
 */
#include "TestSupport/GeneratedBackup.h"

#include "TestSupport/MessagesDatabaseBuilder.h"
#include "TestSupport/SHA256Hex.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltmere::testsupport {

namespace {

// 2020-01-01 in seconds since 2001; messages follow a minute apart.
constexpr std::int64_t kFirstMessageSeconds = 599'616'000;
constexpr std::int64_t kNanoseconds = 1'000'000'000;
// The UTF-8 form of U+FFFC, the character that stands in text where an embedded object sits; here
// it is the whole text of a message with an attachment.
constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

constexpr std::array<std::string_view, 24> kWords = {
    "morning", "coffee", "later", "train", "dinner", "tonight", "weekend", "garden", "rain", "call",
    "tomorrow", "lunch", "meeting", "photo", "book", "music", "running", "late", "home", "park",
    "birthday", "movie", "thanks", "soon"};

// SplitMix64: cheap, and the same numbers for the same seed on every machine.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state moves on by a fixed step and the result is mixed from a copy, so a value depends
    // only on the seed and the number of calls before it. Unsigned overflow wraps, which the
    // arithmetic relies on.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

// Makes file contents from a generator of its own, so the same seed, family and index give the
// same bytes whatever was made before. The family sits in bits 32 and up and the seed in bits 40
// and up, which keeps the three apart while the family is below 256 and the index below 2^32.
Bytes contentBytes(std::uint32_t seed, std::uint32_t family, std::int64_t index) {
    Random random((static_cast<std::uint64_t>(seed) << 40) ^ (static_cast<std::uint64_t>(family) << 32) ^
                  static_cast<std::uint64_t>(index));
    // Between 200 and 1999 bytes, so contents are never empty.
    Bytes bytes(200 + random.next() % 1800);
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        const std::uint64_t word = random.next();
        // Takes each word lowest byte first by shifting, so the host's byte order doesn't matter.
        // The last word is cut at the end: 203 bytes use 25 whole words and 3 bytes of the next.
        for (std::size_t k = 0; k < 8 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return bytes;
}

// One prepared statement of the bulk writer; every failure throws with SQLite's message.
class Insert {
public:
    // When preparing fails the destructor won't run, but SQLite has then left the statement null,
    // so there is nothing to finalize. The tables named in the SQL must already exist.
    Insert(sqlite3* database, const char* sql) : database_(database) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK) fail();
    }
    ~Insert() { sqlite3_finalize(statement_); }
    // A copy would finalize the same statement twice.
    Insert(const Insert&) = delete;
    Insert& operator=(const Insert&) = delete;

    // Parameter indexes start at 1. Each binding call returns the statement, so a row can be bound
    // and run in one chain.
    Insert& null(int index) { return check(sqlite3_bind_null(statement_, index)); }
    Insert& integer(int index, std::int64_t value) { return check(sqlite3_bind_int64(statement_, index, value)); }
    // SQLITE_TRANSIENT makes SQLite take its own copy, since many callers pass a temporary string
    // that is gone before run().
    Insert& text(int index, std::string_view value) {
        return check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    }
    // Writes the row, then clears the bindings, so a column the next row doesn't bind is NULL
    // instead of keeping this row's value.
    void run() {
        if (sqlite3_step(statement_) != SQLITE_DONE) fail();
        skip();
    }
    // Drops the values bound so far without writing a row.
    void skip() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

private:
    Insert& check(int result) {
        if (result != SQLITE_OK) fail();
        return *this;
    }
    [[noreturn]] void fail() { throw std::runtime_error(std::string("generated sms.db: ") + sqlite3_errmsg(database_)); }

    sqlite3* database_;
    sqlite3_stmt* statement_ = nullptr;
};

// Runs one or more statements separated by semicolons. The error text belongs to SQLite, so it is
// copied before it is freed and the throw uses the copy.
void execute(sqlite3* database, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("generated sms.db: " + message);
    }
}

// The second group, A77A against 3E55 in messageGUID, keeps attachment and message identifiers
// apart for equal seed and index. Seed 1 and index 10 give 00000001-A77A-4000-8000-00000000000A.
std::string attachmentGUID(std::uint32_t seed, std::int64_t index) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%08X-A77A-4000-8000-%012llX", seed, static_cast<unsigned long long>(index));
    return buffer;
}

// Pads to seven digits, so 12 becomes +14150000012. Numbers repeat after ten million.
std::string phoneNumber(std::int64_t index) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "+1415%07lld", static_cast<long long>(index % 10'000'000));
    return buffer;
}

// Chinese and Japanese words, written without spaces between them.
constexpr std::array<std::string_view, 24> kCJKWords = {
    "我们", "明天", "北京", "吃饭", "天气", "很好", "朋友", "电话", "東京", "タワー", "ありがとう", "ございます",
    "行きました", "今日", "会議", "写真", "晚上", "见面", "学校", "工作", "电影", "咖啡", "駅", "新しい"};

// Joins three to eight words. Both word lists have 24 entries and each word takes one draw, so
// switching the language leaves the random sequence in step.
std::string words(Random& random, bool cjk) {
    std::string text;
    const std::uint64_t count = 3 + random.next() % 6;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (k > 0 && !cjk) text += ' ';
        text += cjk ? kCJKWords[random.next() % kCJKWords.size()] : kWords[random.next() % kWords.size()];
    }
    return text;
}

enum class Kind { carrier, tapback, memberAdded, renamed, unsent, edited, recentlyDeleted, reply, link, plain };

// The first match wins, so the order of the tests is part of the result: index 46 fits both unsent
// (46 % 41 = 5) and link (46 % 29 = 17) and is unsent. An attachment overrides them all. The
// rarest start is a rename, first at index 50, so a shorter fixture has none.
Kind kindOf(std::int64_t index, bool carriesAttachment) {
    if (carriesAttachment) return Kind::carrier;
    if (index % 53 == 7) return Kind::tapback;
    if (index % 97 == 11) return Kind::memberAdded;
    if (index % 97 == 50) return Kind::renamed;
    if (index % 41 == 5) return Kind::unsent;
    if (index % 37 == 3) return Kind::edited;
    if (index % 61 == 13) return Kind::recentlyDeleted;
    if (index % 31 == 19) return Kind::reply;
    if (index % 29 == 17) return Kind::link;
    return Kind::plain;
}

}  // namespace

std::string GeneratedBackup::messageGUID(std::uint32_t seed, std::int64_t index) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%08X-3E55-4000-8000-%012llX", seed, static_cast<unsigned long long>(index));
    return buffer;
}

// Creates the database at a path that must not exist yet and returns the tallies for the kept
// chats. With a null backup the rows and tallies are the same, but no attachment files are handed
// over.
GeneratedBackupFacts GeneratedBackup::writeMessagesDatabase(const GeneratedBackupPlan& plan,
                                                            const std::filesystem::path& path, SyntheticBackup* backup) {
    // At least one chat is needed because messages are dealt out by index modulo the chat count;
    // no more attachments than messages keeps the stride below at 1 or more.
    if (plan.messages < 0 || plan.chats < 1 || plan.attachments < 0 || plan.attachments > plan.messages) {
        throw std::invalid_argument("a generated backup needs at least one chat and at most one attachment per message");
    }
    if (std::filesystem::exists(path)) throw std::runtime_error("generated sms.db: already exists: " + path.string());
    GeneratedBackupFacts facts;
    // What a left-out chat would have held is counted here and forgotten.
    GeneratedBackupFacts leftOut;
    const auto isKept = [&](std::int64_t c) { return !plan.leftOutChats.contains(c); };

    sqlite3* database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that holds the message, so the text is copied
        // before the handle is closed.
        const std::string message = database != nullptr ? sqlite3_errmsg(database) : "cannot open";
        sqlite3_close(database);
        throw std::runtime_error("generated sms.db: " + message);
    }
    // Declared before the statements so that it is destroyed after them: sqlite3_close refuses to
    // close a connection that still has unfinalized statements.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(database, sqlite3_close);
    // A fixture needs no durability.
    execute(database, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
    execute(database, MessagesDatabaseBuilder::currentLayout().createScript());
    // One transaction around all rows; without it each insert would commit by itself.
    execute(database, "BEGIN");

    Insert handle(database, "INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id) "
                            "VALUES (?, ?, 'us', 'iMessage', ?)");
    Insert chat(database, "INSERT INTO chat (ROWID, guid, style, chat_identifier, service_name, display_name, group_id) "
                          "VALUES (?, ?, ?, ?, 'iMessage', ?, ?)");
    // The three members of a group can coincide, so a repeated pair is ignored. With 8 chats there
    // are 7 handles, and chat 4 gets handle 5 three times.
    Insert member(database, "INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
    // The message loop binds by these numbers: 3 is the text, 4 the sender, 5 is_from_me, 6 to 10
    // the dates, 11 to 14 the group event, 15 and 16 the tapback, 17 and 18 the reply. Adding a
    // column in the middle shifts them.
    Insert message(database,
                   "INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, service, date, date_read, "
                   "date_delivered, date_edited, date_retracted, item_type, group_action_type, group_title, "
                   "other_handle, associated_message_guid, associated_message_type, thread_originator_guid, "
                   "thread_originator_part, cache_has_attachments) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, 'iMessage', ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                   "?18, ?19)");
    Insert joined(database, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
    Insert recoverable(database,
                       "INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date) VALUES (?, ?, ?)");
    Insert attachment(database,
                      "INSERT INTO attachment (ROWID, guid, created_date, filename, uti, mime_type, transfer_state, "
                      "is_outgoing, transfer_name, total_bytes, hide_attachment) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 5, ?7, ?8, ?9, ?10)");
    Insert attached(database, "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");

    // Handles: one per one-to-one chat; groups take three of them.
    std::vector<std::int64_t> chatHandle(static_cast<std::size_t>(plan.chats), 0);
    std::vector<bool> isGroup(static_cast<std::size_t>(plan.chats), false);
    std::int64_t handles = 0;
    // Every fifth chat is a group and gets no handle, so chat 3 has handle 4 and chat 5 has handle
    // 5. Left-out chats get theirs too, which keeps the numbering equal to the full backup's.
    for (std::int64_t c = 0; c < plan.chats; ++c) {
        isGroup[static_cast<std::size_t>(c)] = plan.chats > 1 && c % 5 == 4;
        if (isGroup[static_cast<std::size_t>(c)]) continue;
        ++handles;
        const std::string number = phoneNumber(handles);
        handle.integer(1, handles).text(2, number).text(3, number).run();
        chatHandle[static_cast<std::size_t>(c)] = handles;
    }
    facts.handles = handles;
    // Needs the final handle count, hence the separate pass above. Handle rows start at 1: with 10
    // chats there are 8 handles, and group 4 gets 5, 4 and 3. A group exists only from five chats
    // up, so the count isn't zero here.
    const auto groupMember = [&](std::int64_t c, std::int64_t k) { return 1 + (c + k * 7) % handles; };
    for (std::int64_t c = 0; c < plan.chats; ++c) {
        if (!isKept(c)) continue;
        ++facts.chats;
        const bool group = isGroup[static_cast<std::size_t>(c)];
        char guid[64];
        std::snprintf(guid, sizeof guid, "%s;-;chat%u-%lld", group ? "iMessage;+" : "iMessage",
                      plan.seed, static_cast<long long>(c));
        chat.integer(1, c + 1).text(2, guid).integer(3, group ? 43 : 45);
        if (group) {
            facts.groupChats += 1;
            const std::string name = "Group " + std::to_string(c);
            chat.text(4, "chat" + std::to_string(c)).text(5, name).text(6, "G-" + std::to_string(c));
        } else {
            chat.text(4, phoneNumber(chatHandle[static_cast<std::size_t>(c)])).text(5, "").null(6);
        }
        chat.run();
        if (group) {
            for (std::int64_t k = 0; k < 3; ++k) member.integer(1, c + 1).integer(2, groupMember(c, k)).run();
        } else {
            member.integer(1, c + 1).integer(2, chatHandle[static_cast<std::size_t>(c)]).run();
        }
    }

    // Rounds down, so attachments are spread evenly and any remainder of messages at the end has
    // none. With 100 messages and 30 attachments the stride is 3, and indexes 0, 3, up to 87 carry
    // one.
    const std::int64_t stride = plan.attachments > 0 ? plan.messages / plan.attachments : 0;
    // Ordinary photos draw on this many contents, a quarter of the attachments, so that several
    // share the same bytes. At least 1, as it is used as a divisor.
    const std::int64_t pool = std::max<std::int64_t>(1, plan.attachments / 4);
    std::set<std::int64_t> sharedContentsUsed;
    std::int64_t photos = 0;
    Random random(plan.seed);
    for (std::int64_t i = 0; i < plan.messages; ++i) {
        const std::int64_t rowID = i + 1;
        const std::int64_t c = i % plan.chats;
        const bool group = isGroup[static_cast<std::size_t>(c)];
        // A left-out chat's messages are made all the same, so the text of every later message
        // stays what it is in the full backup.
        GeneratedBackupFacts& counted = isKept(c) ? facts : leftOut;
        const bool fromMe = i % 3 == 0;
        // In a group the sender rotates over the members. Member 0 falls on the owner's own
        // messages, where the handle is 0, so it appears as sender only in group events.
        const std::int64_t sender = group ? groupMember(c, i % 3) : chatHandle[static_cast<std::size_t>(c)];
        const std::int64_t seconds = kFirstMessageSeconds + i * 60;
        const std::int64_t date = seconds * kNanoseconds;
        const bool carries = stride > 0 && i % stride == 0 && i / stride < plan.attachments;
        const Kind kind = kindOf(i, carries);
        const std::string guid = messageGUID(plan.seed, i);

        // These are the defaults for each kind. A later bind to the same index replaces the
        // earlier one, so the cases below override only what differs; the text stays NULL unless a
        // case sets it.
        message.integer(1, rowID).text(2, guid).integer(5, fromMe ? 1 : 0).integer(4, fromMe ? 0 : sender);
        message.integer(6, date).integer(7, date + 5 * kNanoseconds).integer(8, date + kNanoseconds);
        message.integer(11, 0).integer(12, 0).integer(14, 0).integer(16, 0).integer(19, 0);
        switch (kind) {
        case Kind::carrier:
            message.text(3, kObjectReplacement).integer(19, 1);
            break;
        case Kind::tapback:
            ++counted.tapbacks;
            message.text(3, "Liked a message")
                .text(15, "p:0/" + messageGUID(plan.seed, i - 1))
                .integer(16, 2000 + i % 6);
            break;
        case Kind::memberAdded:
            ++counted.groupEvents;
            // Undoes the owner's defaults, which hold when the index divides by 3, so an event has
            // a sender. The member added is the next handle, wrapping at the end: with 8 handles,
            // sender 3 adds 4 and sender 8 adds 1.
            message.integer(5, 0).integer(4, sender).integer(11, 1).integer(12, 0).integer(14, 1 + (sender % handles));
            break;
        case Kind::renamed:
            ++counted.groupEvents;
            message.integer(5, 0).integer(4, sender).integer(11, 2).text(13, "Renamed " + std::to_string(i));
            break;
        case Kind::unsent:
            ++counted.unsent;
            // Binds no text, so an unsent message has a NULL body and the same time, a minute
            // after sending, as both edit and retraction.
            message.integer(9, date + 60 * kNanoseconds).integer(10, date + 60 * kNanoseconds);
            break;
        case Kind::edited:
            ++counted.edited;
            message.text(3, "edited: " + words(random, plan.cjkText)).integer(9, date + 30 * kNanoseconds);
            break;
        case Kind::recentlyDeleted:
            ++counted.recentlyDeleted;
            message.text(3, words(random, plan.cjkText));
            break;
        case Kind::reply:
            ++counted.replies;
            message.text(3, words(random, plan.cjkText)).text(17, messageGUID(plan.seed, std::max<std::int64_t>(0, i - 5))).text(18, "0:0:10");
            break;
        case Kind::link:
            ++counted.links;
            message.text(3, words(random, plan.cjkText) + " https://example.org/n/" + std::to_string(i));
            break;
        case Kind::plain:
            message.text(3, words(random, plan.cjkText));
            break;
        }
        ++counted.messages;
        // Reached only after the words are drawn, so the sequence stays in step. Skipping the
        // attachment is harmless to later ones, because contentBytes doesn't use this sequence.
        if (!isKept(c)) {
            message.skip();
            continue;
        }
        message.run();
        // A recently deleted message is tied to its chat only through the recoverable table, with
        // a deletion an hour after sending. It still counts among the messages.
        if (kind == Kind::recentlyDeleted) {
            recoverable.integer(1, c + 1).integer(2, rowID).integer(3, date + 3600 * kNanoseconds).run();
        } else {
            joined.integer(1, c + 1).integer(2, rowID).integer(3, date).run();
        }
        if (kind != Kind::carrier) continue;

        ++facts.attachments;
        const std::int64_t j = i / stride;
        const std::int64_t family = j % 20;
        const std::string aGUID = attachmentGUID(plan.seed, j);
        char folder[96];
        // Two folder levels from the attachment index, then its identifier: index 300 goes under
        // 2c/00, from 300 & 0xff and 300 % 100.
        std::snprintf(folder, sizeof folder, "Library/SMS/Attachments/%02llx/%02lld/%s/",
                      static_cast<unsigned long long>(j & 0xff), static_cast<long long>(j % 100), aGUID.c_str());
        std::string name;
        std::optional<std::string> uti;
        std::optional<std::string> mime;
        Bytes content;
        bool hidden = false;
        bool present = true;
        // Of each twenty attachments, one is a photo whose file is absent, two are hidden payloads
        // of which one is absent, one is a live photo, and sixteen are photos from the shared
        // pool.
        switch (family) {
        case 0:
            name = "IMG_" + std::to_string(j) + ".JPG";
            uti = "public.jpeg";
            mime = "image/jpeg";
            // Made even though the file is left out, because the row and the missing-bytes tally
            // need its size.
            content = contentBytes(plan.seed, 1, j);
            present = false;
            break;
        case 1:
        case 2:
            name = "payload-" + std::to_string(j) + ".pluginPayloadAttachment";
            content = contentBytes(plan.seed, 2, j);
            hidden = true;
            present = family == 1;
            break;
        case 3:
            name = "IMG_" + std::to_string(j) + ".HEIC";
            uti = "public.heic";
            mime = "image/heic";
            content = contentBytes(plan.seed, 3, j);
            break;
        default:
            name = "IMG_" + std::to_string(j) + ".JPG";
            uti = "public.jpeg";
            mime = "image/jpeg";
            content = contentBytes(plan.seed, 4, j % pool);
            ++photos;
            sharedContentsUsed.insert(j % pool);
            break;
        }
        const std::string relativePath = std::string(folder) + name;
        // The row's path is the backup's relative path with "~/" in front; both must change
        // together for the file to be found.
        attachment.integer(1, j + 1).text(2, aGUID).integer(3, seconds).text(4, "~/" + relativePath);
        if (uti) attachment.text(5, *uti); else attachment.null(5);
        if (mime) attachment.text(6, *mime); else attachment.null(6);
        attachment.integer(7, fromMe ? 1 : 0).text(8, name).integer(9, static_cast<std::int64_t>(content.size()));
        attachment.integer(10, hidden ? 1 : 0).run();
        attached.integer(1, rowID).integer(2, j + 1).run();

        // Taken before the contents are moved into the backup at the end of the loop.
        const auto size = static_cast<std::int64_t>(content.size());
        if (!present) {
            if (hidden) {
                ++facts.attachmentsHiddenAbsent;
            } else {
                ++facts.attachmentsMissing;
                facts.bytesMissing += size;
            }
            continue;
        }
        if (hidden) {
            ++facts.attachmentsHiddenPresent;
        } else {
            ++facts.attachmentsShownPresent;
        }
        facts.attachmentBytes += size;
        facts.contents.emplace(sha256Hex(content), size);
        // The motion part lies beside the still under the same stem with .MOV and has no
        // attachment row. Its bytes go into their own tally, not into attachmentBytes.
        if (family == 3) {
            const Bytes motion = contentBytes(plan.seed, 5, j);
            ++facts.livePhotos;
            facts.livePhotoMotionBytes += static_cast<std::int64_t>(motion.size());
            facts.contents.emplace(sha256Hex(motion), static_cast<std::int64_t>(motion.size()));
            if (backup != nullptr) {
                backup->addFile("MediaDomain", std::string(folder) + "IMG_" + std::to_string(j) + ".MOV", motion);
            }
        }
        if (backup != nullptr) backup->addFile("MediaDomain", relativePath, std::move(content));
    }
    // Counts the copies beyond the first of each content. With 40 attachments and no chat left
    // out, 32 photos draw on 10 contents, which gives 22.
    facts.attachmentsSharingContent = photos - static_cast<std::int64_t>(sharedContentsUsed.size());
    execute(database, "COMMIT");
    return facts;
}

// Writes the database to a temporary file in scratch, then builds the backup in folder. The
// temporary name depends only on the seed, so calls running at once with the same seed need
// different scratch folders.
GeneratedBackupFacts GeneratedBackup::write(const GeneratedBackupPlan& plan, const std::filesystem::path& folder,
                                            const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    const std::filesystem::path sms = scratch / ("generated-sms-" + std::to_string(plan.seed) + ".db");
    // Clears what an interrupted run may have left, since writeMessagesDatabase refuses an
    // existing file.
    std::filesystem::remove(sms);
    SyntheticBackup backup;
    GeneratedBackupFacts facts = writeMessagesDatabase(plan, sms, &backup);
    backup.addFileFrom("HomeDomain", "Library/SMS/sms.db", sms);
    // The password and the dates have to be set before build. Without them in the plan, the backup
    // keeps its own defaults.
    if (plan.password) backup.encryptWith(*plan.password);
    if (plan.backupDate) {
        backup.lastBackupDate = *plan.backupDate;
        backup.statusDate = *plan.backupDate - std::chrono::seconds(10);
    }
    // The temporary database is kept until build has ended, then removed on failure as well as
    // success; the error still reaches the caller.
    try {
        backup.build(folder);
    } catch (...) {
        std::filesystem::remove(sms);
        throw;
    }
    std::filesystem::remove(sms);
    return facts;
}

}  // namespace cobaltmere::testsupport
