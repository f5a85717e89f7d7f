// The archive of the Cleanup screen's benchmarks: chats seen by one completed backup import,
// one to four text messages each; in every third chat the first message has no stored version,
// so about two chats in three are ranked safe and go through the gate.
#pragma once

#include "Archive/Archive.h"
#include "Archive/ConversationStats.h"
#include "../../bench/GeneratedArchive.h"
#include "ScreenArchive.h"

#include <cstdint>
#include <string>

namespace cobaltmere::bench {

// Made once per process, the first call's size counting.
inline GeneratedArchive& cleanupArchive(int chats) {
    static const int size = chats;
    static GeneratedArchive instance(
        "cobaltmere-bench-cleanup",
        [](archive::Archive& archive) {
            sqlitekit::Connection& db = archive.connection;
            addFirstBackupImport(db);
            addNumberedHandles(
                db, size, [](int) { return "iMessage"; }, [](int h) { return h % 2 == 0; });
            addOneToOneChats(db, size);
            auto message = db.prepare(
                "INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, kind, "
                "associated_type, item_type, group_action_type, is_audio_message, error, source_rowid, "
                "first_import_id) VALUES (?, ?, ?, 0, 'iMessage', ?, 0, 'text', 0, 0, 0, 0, 0, ?, 1)");
            auto version = db.prepare("INSERT INTO message_version (message_id, import_id, seq, text, body_state) "
                                      "VALUES (?, 1, 0, 'hello', 'ok')");
            auto sighting = db.prepare("INSERT INTO sighting (import_id, message_id) VALUES (1, ?)");
            std::int64_t m = 0;
            for (int c = 1; c <= size; ++c) {
                for (int k = 0; k < 1 + c % 4; ++k) {
                    ++m;
                    message.bind("m-" + std::to_string(m), static_cast<std::int64_t>(c), static_cast<std::int64_t>(c),
                                 1.6e9 + static_cast<double>(m), m)
                        .run();
                    if (c % 3 != 0 || k > 0) version.bind(m).run();
                    sighting.bind(m).run();
                }
            }
            db.run("UPDATE import_run SET source_message_count = (SELECT count(*) FROM sighting), "
                   "source_attachment_count = 0");
        },
        [](archive::Archive& archive) { archive::ConversationStats::rebuild(archive.connection, 1); });
    return instance;
}

}  // namespace cobaltmere::bench
