#pragma once
// The archive of 1,000,000 messages that the search benchmarks search: the same rows from the
// same seeds for the engine's benchmark and the search screen's, so their figures compare.
#include "Archive/Archive.h"
#include "Archive/Search/FullTextRow.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/TempDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cobaltmere::bench {

using sqlitekit::Connection;

inline constexpr int kMessages = 1'000'000;
inline constexpr int kChats = 2'000;
inline constexpr int kHandles = 3'000;
inline constexpr int kVocabulary = 20'000;

// One message in this many holds the term.
struct Term {
    const char* word;
    int every;
};
inline constexpr Term kRare{"quokka", 20'000};       // about 50 messages
inline constexpr Term kCommon{"holiday", 50};        // about 20,000
inline constexpr Term kVeryCommon{"okay", 3};        // about 333,000

// Pronounceable words that never spell one of the terms above.
inline std::vector<std::u16string> vocabulary() {
    static const char16_t* syllables[] = {u"ba", u"de", u"fi", u"go", u"lu", u"ma", u"ne", u"pi",
                                          u"ro", u"su", u"te", u"vi", u"wa", u"xe", u"zu", u"ri"};
    std::vector<std::u16string> words;
    for (int i = 0; i < kVocabulary; ++i) {
        std::u16string word;
        int n = i + 16;
        while (n > 0) {
            word += syllables[n % 16];
            n /= 16;
        }
        words.push_back(word);
    }
    return words;
}

// COBALTMERE_SEARCH_BENCH_ARCHIVE names a folder that keeps the generated archive between
// runs (it takes minutes to build); without it, a temporary folder is used and removed.
inline std::filesystem::path archiveFolder(const testsupport::TempDirectory& temporary) {
    const char* kept = std::getenv("COBALTMERE_SEARCH_BENCH_ARCHIVE");
    return kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : temporary.path();
}

// The Chinese and Japanese archive: words of two to four characters from sixteen Han and Kana
// characters, written without spaces, and three terms none of them holds.
inline constexpr int kCJKMessages = 200'000;
inline constexpr Term kCJKRare{"熊猫", 20'000};
inline constexpr Term kCJKCommon{"天气", 50};
inline constexpr Term kCJKVeryCommon{"谢谢", 3};

inline std::vector<std::u16string> cjkVocabulary() {
    static const char16_t* characters[] = {u"的", u"一", u"是", u"在", u"不", u"了", u"有", u"人",
                                           u"这", u"中", u"大", u"上", u"の", u"に", u"す", u"る"};
    std::vector<std::u16string> words;
    for (int i = 0; i < kVocabulary; ++i) {
        std::u16string word;
        int n = i + 16;
        while (n > 0) {
            word += characters[n % 16];
            n /= 16;
        }
        words.push_back(word);
    }
    return words;
}

// What an archive's messages are made of.
struct ArchiveText {
    int messages = kMessages;
    std::vector<std::u16string> words;
    std::vector<Term> terms;
    // Between words: a space, or nothing for Chinese and Japanese.
    std::u16string space;
};

inline ArchiveText latinText() { return {kMessages, vocabulary(), {kRare, kCommon, kVeryCommon}, u" "}; }
inline ArchiveText cjkText() { return {kCJKMessages, cjkVocabulary(), {kCJKRare, kCJKCommon, kCJKVeryCommon}, u""}; }

// Writes the archive at `root`: handles with contacts, chats, messages whose words fall off like
// a language's, the terms above at their rates, one message in twenty edited once.
inline void generateSearchArchive(const std::filesystem::path& root, const ArchiveText& language = latinText()) {
    auto writable = archive::Archive::open(root, archive::Archive::Mode::readWrite, "bench");
    Connection& db = writable->connection;
    const std::vector<std::u16string>& words = language.words;
    std::mt19937_64 random(11);
    // Word frequencies fall off like a natural language's: a few very frequent words.
    std::vector<double> weights;
    for (int i = 1; i <= kVocabulary; ++i) weights.push_back(1.0 / i);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    db.transaction(Connection::TransactionKind::immediate, [&] {
        db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, app_version) "
               "VALUES (1.7e9, 'completed', '/b', 'u', 0, 'bench')");
        db.run("INSERT INTO import_source (import_id, source) VALUES (1, 'iphone_backup')");
        auto handle = db.prepare("INSERT INTO handle (address, service, normalized, first_import_id) VALUES (?, 'iMessage', ?, 1)");
        auto contact = db.prepare("INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, kind) "
                                  "VALUES (1, 1, ?, ?, 'phone')");
        for (int h = 1; h <= kHandles; ++h) {
            const std::string number = std::to_string(14155500000LL + h);
            handle.bind("+" + number, number).run();
            contact.bind("Person " + std::to_string(h), number).run();
        }
        auto chat = db.prepare("INSERT INTO chat (guid, chat_identifier, service, style, display_name, first_import_id) "
                               "VALUES (?, ?, 'iMessage', 45, ?, 1)");
        for (int c = 1; c <= kChats; ++c) {
            chat.bind("chat-" + std::to_string(c), "id-" + std::to_string(c),
                      c % 10 == 0 ? std::optional<std::string>("Group " + std::to_string(c)) : std::nullopt)
                .run();
        }
        auto message = db.prepare(
            "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
            "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, first_import_id) "
            "VALUES (?, ?, ?, ?, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
        auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                                  "VALUES (?, 1, ?, ?, 'ok')");
        search::FullTextRowWriter index(db);
        for (int m = 1; m <= language.messages; ++m) {
            const std::int64_t chatID = 1 + static_cast<std::int64_t>(random() % kChats);
            const bool fromMe = random() % 2 == 0;
            const std::int64_t sender = 1 + static_cast<std::int64_t>(random() % kHandles);
            message.bind("m-" + std::to_string(m), chatID, fromMe ? std::optional<std::int64_t>() : sender, fromMe,
                         1.5e9 + 60.0 * m, static_cast<std::int64_t>(m))
                .run();
            const std::int64_t messageID = db.lastInsertRowID();
            std::u16string text;
            const int length = 4 + static_cast<int>(random() % 16);
            for (int w = 0; w < length; ++w) {
                if (!text.empty()) text += language.space;
                text += words[static_cast<std::size_t>(pick(random))];
            }
            for (const Term& term : language.terms) {
                if (random() % static_cast<unsigned>(term.every) == 0) {
                    const std::u16string word = messagesource::toUTF16(term.word);
                    text.insert(random() % 2 == 0 ? 0 : text.size(), language.space + word + language.space);
                }
            }
            if (random() % 10 == 0) text += u" Caf\u00E9";
            // One message in twenty was edited once: the older version stays searchable
            // by rowid but is never a hit.
            const int versions = random() % 20 == 0 ? 2 : 1;
            for (int seq = 0; seq < versions; ++seq) {
                const std::u16string body = seq + 1 == versions ? text : u"draft " + text;
                version.bind(messageID, static_cast<std::int64_t>(seq), messagesource::toUTF8(body)).run();
                index.insert({.versionID = db.lastInsertRowID(),
                              .text = body,
                              .sender = fromMe ? std::string() : "Person " + std::to_string(sender),
                              .chatName = chatID % 10 == 0 ? "Group " + std::to_string(chatID) : std::string(),
                              .attachmentNames = std::string()});
            }
        }
    });
    db.execute("ANALYZE");
}

}  // namespace cobaltmere::bench
