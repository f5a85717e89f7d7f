// The attachment lookup of the archive reader: attachment rows with their current state, the
// facts of their stored copies, their companions and their aliases.
#include "Archive/AttachmentStateSQL.h"
#include "Archive/BlobKind.h"
#include "Archive/FileNameTypes.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderRows.h"
#include "Archive/Reader/TranscriptSQL.h"

#include <algorithm>
#include <unordered_set>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Row;
using sqlitekit::SQLiteBindable;

// Companion and alias lookups take this many ids per statement...
constexpr std::size_t kBatchSize = 500;
// ...unless there are more than this many: then reading the whole table once and keeping what is
// wanted costs less than hundreds of batches (a gallery of the whole archive).
constexpr std::size_t kWholeTableAbove = 20 * kBatchSize;

// States in which the archive holds a verified copy of the attachment.
bool isHeld(const std::optional<std::string>& state) {
    return state && (*state == "verified" || *state == "hidden" || *state == AttachmentStateSQL::archivedNotOnPhone);
}

// Runs the statement `batch` makes for each run of ids, or `wholeTable` once for many ids, and
// hands `each` the rows of the wanted ids.
template <typename Batch, typename Each>
void inBatches(sqlitekit::Connection& connection, std::span<const std::int64_t> ids, Batch&& batch,
               std::string_view wholeTable, Each&& each) {
    if (ids.size() > kWholeTableAbove) {
        const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
        sqlitekit::Statement statement = connection.prepare(wholeTable);
        for (const Row& row : statement.all()) {
            const auto id = row.int64("id");
            if (id && wanted.contains(*id)) each(*id, row);
        }
        return;
    }
    for (std::size_t start = 0; start < ids.size(); start += kBatchSize) {
        sqlitekit::Statement statement =
            connection.prepare(batch(ReaderRows::decimalList(ids.subspan(start, std::min(kBatchSize, ids.size() - start)))));
        for (const Row& row : statement.all()) {
            if (const auto id = row.int64("id")) each(*id, row);
        }
    }
}

bool tableHasRows(sqlitekit::Connection& connection, std::string_view probe) {
    return connection.scalarInt(probe).value_or(0) == 1;
}

std::string kindOfCompanionFile(const std::string& name) {
    if (const auto identifier = FileNameTypes::typeIdentifier(name)) {
        if (const auto kind = blobKindFromUTI(*identifier)) return std::string(toText(*kind));
    }
    return std::string(toText(BlobKind::other));
}

}  // namespace

AttachmentInfo ArchiveReader::attachmentInfo(const Row& row) {
    AttachmentInfo::Fields fields;
    fields.id = row.int64("id").value_or(0);
    fields.guid = row.string("guid").value_or("");
    fields.messageID = row.int64("message_id").value_or(0);
    fields.transferName = row.string("transfer_name");
    fields.uti = row.string("uti");
    fields.mimeType = row.string("mime");
    fields.totalBytes = row.int64("total_bytes").value_or(0);
    fields.isSticker = row.int64("is_sticker").value_or(0) != 0;
    fields.isHidden = row.int64("hidden").value_or(0) != 0;
    fields.isOutgoing = row.int64("outgoing").value_or(0) != 0;
    fields.state = row.string("state");
    fields.sha256 = row.string("sha");
    fields.isVerified = false;
    if (fields.sha256 && row.int64("stored").value_or(0) != 0) {
        // The store's word for the content replaces what the row's names suggest.
        fields.kind = row.string("stored_kind").value_or(std::string(toText(BlobKind::other)));
        const bool held = isHeld(fields.state);
        fields.isVerified = held;
        if (held) {
            fields.byteCount = row.int64("stored_bytes").value_or(0);
        } else {
            // A copy that is not held (damaged, failed, or never verified) names no digest.
            fields.sha256.reset();
        }
        return AttachmentInfo(std::move(fields));
    }
    std::optional<BlobKind> kind;
    if (fields.uti) kind = blobKindFromUTI(*fields.uti);
    if (!kind && fields.mimeType) kind = blobKindFromMIME(*fields.mimeType);
    fields.kind = std::string(toText(kind.value_or(blobKindFromMagic({}))));
    return AttachmentInfo(std::move(fields));
}

std::vector<AttachmentInfo> ArchiveReader::attachmentInfosInTurn(std::string_view whereClause,
                                                                 std::span<const SQLiteBindable> bindings) {
    sqlitekit::Statement statement = connectionInTurn().prepare(TranscriptSQL::attachments(whereClause));
    const std::vector<Row> rows = statement.bind(bindings).all();

    std::vector<AttachmentInfo> records;
    records.reserve(rows.size());
    for (const Row& row : rows) records.push_back(attachmentInfo(row));

    std::vector<std::int64_t> ids;
    ids.reserve(records.size());
    for (const AttachmentInfo& record : records) ids.push_back(record.id);
    auto companions = companionsInTurn(ids);
    for (AttachmentInfo& record : records) {
        const auto found = companions.find(record.id);
        if (found != companions.end()) record.companions = found->second;
    }
    auto aliases = aliasesInTurn(ids);
    for (AttachmentInfo& record : records) {
        const auto found = aliases.find(record.id);
        if (found != aliases.end()) record.aliases = found->second;
    }
    return records;
}

std::unordered_map<std::int64_t, std::vector<CompanionInfo>> ArchiveReader::companionsInTurn(
    std::span<const std::int64_t> attachmentIDs) {
    std::unordered_map<std::int64_t, std::vector<CompanionInfo>> companions;
    sqlitekit::Connection& connection = connectionInTurn();
    if (!tableHasRows(connection, TranscriptSQL::anyCompanion)) return companions;
    inBatches(connection, attachmentIDs, TranscriptSQL::companions, TranscriptSQL::everyCompanion(),
              [&](std::int64_t id, const Row& row) {
                  const auto name = row.string("name");
                  if (!name) return;
                  CompanionInfo companion;
                  companion.name = *name;
                  companion.role = row.string("role").value_or("other");
                  companion.state = row.string("state").value_or("");
                  if (companion.state == "verified") {
                      companion.sha256 = row.string("sha");
                      companion.byteCount = row.int64("bytes");
                  }
                  const auto kind = row.string("kind");
                  companion.kind = kind ? *kind : kindOfCompanionFile(*name);
                  companions[id].push_back(std::move(companion));
              });
    return companions;
}

std::unordered_map<std::int64_t, std::vector<std::string>> ArchiveReader::aliasesInTurn(
    std::span<const std::int64_t> attachmentIDs) {
    std::unordered_map<std::int64_t, std::vector<std::string>> aliases;
    sqlitekit::Connection& connection = connectionInTurn();
    if (!tableHasRows(connection, TranscriptSQL::anyAlias)) return aliases;
    inBatches(connection, attachmentIDs, TranscriptSQL::aliases, TranscriptSQL::everyAlias(),
              [&](std::int64_t id, const Row& row) {
                  if (const auto guid = row.string("guid")) aliases[id].push_back(*guid);
              });
    return aliases;
}

}  // namespace cobaltmere::archive
