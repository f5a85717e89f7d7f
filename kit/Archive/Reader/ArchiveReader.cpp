/*
 * Opens the archive twice from one root and answers lookups of its layout, stored files and
 * participants. The lookups hand their work to operation(); participants() goes on from there to
 * participantsInTurn(), which works on the shared cache and therefore belongs inside such a turn.
 * close() locks turn_ itself, so it waits for whoever holds it before closing both archives.
 */
#include "Archive/Reader/ArchiveReader.h"

#include "MessageSource/Identifiers.h"

#include <set>
#include <system_error>

namespace cobaltmere::archive {

namespace {

std::unique_ptr<Archive> openReadOnly(const std::filesystem::path& root) {
    return Archive::open(root, Archive::Mode::readOnly, Archive::currentAppVersion());
}

// "1,2,3": how id lists are written into statements.
std::string joinedIDs(const std::set<std::int64_t>& ids) {
    // The text is made of digits, minus signs and commas only, so it needs no quoting, and the set
    // puts the ids in ascending order.
    std::string text;
    for (const std::int64_t id : ids) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

}  // namespace

ArchiveReader::ArchiveReader(std::filesystem::path root, std::shared_ptr<IntervalSink> intervals)
    : ArchiveReader(std::move(root), std::move(intervals), &openReadOnly) {}

ArchiveReader::ArchiveReader(std::filesystem::path root, std::shared_ptr<IntervalSink> intervals, const Opener& open)
    : root_(std::move(root)), intervals_(intervals ? std::move(intervals) : noIntervals()) {
    archive_ = open(root_);
    // When the second opening throws, archive_ goes with the half-made reader and closes its
    // connection on the way.
    searchArchive_ = open(root_);
}

// Does not lock turn_, so no other thread may still be using the reader. After close() it closes
// both archives a second time.
ArchiveReader::~ArchiveReader() {
    if (archive_) archive_->close();
    if (searchArchive_) searchArchive_->close();
}

std::logic_error ArchiveReader::nestedOperation() {
    return std::logic_error("an archive reader operation called a public operation of the same reader");
}

ArchiveLayout ArchiveReader::layout() {
    return operation({}, [&] { return archive_->layout; });
}

std::optional<std::filesystem::path> ArchiveReader::blobURL(std::string_view sha256) {
    return operation({}, [&]() -> std::optional<std::filesystem::path> {
        const auto digest = messagesource::SHA256Digest::fromHex(sha256);
        if (!digest) return std::nullopt;
        // Normalised by text alone, without asking the file system: /a/./b/../c becomes /a/c.
        const std::filesystem::path location = ArchiveLayout(root_.lexically_normal()).blob(*digest);
        std::error_code error;
        // With an error code, a failed look counts as no file instead of throwing.
        if (!std::filesystem::exists(location, error)) return std::nullopt;
        return location;
    });
}

void ArchiveReader::close() {
    // Tested before locking: a call from within an operation on this thread would otherwise wait
    // for a turn it holds itself.
    if (turnHolder_.load() == std::this_thread::get_id()) throw nestedOperation();
    std::lock_guard lock(turn_);
    // Set first, so it stands even when one of the closes throws.
    closed_ = true;
    archive_->close();
    searchArchive_->close();
}

ArchiveReader::ParticipantMap ArchiveReader::participants(std::span<const std::int64_t> handleIDs) {
    return operation({}, [&] { return participantsInTurn(handleIDs); });
}

void ArchiveReader::refreshNames() {
    operation({}, [&] { participantCache_.clear(); });
}

ArchiveReader::ParticipantMap ArchiveReader::participantsInTurn(std::span<const std::int64_t> handleIDs) {
    const std::set<std::int64_t> wanted(handleIDs.begin(), handleIDs.end());
    // Only ids not yet cached are asked for. With 1, 2 and 3 wanted and 2 cached, the statement
    // lists 1,3; if 3 has no handle row, the result holds 1 and 2, and 3 is asked for again next
    // time.
    std::set<std::int64_t> missing;
    for (const std::int64_t id : wanted) {
        if (!participantCache_.contains(id)) missing.insert(id);
    }
    if (!missing.empty()) {
        const auto rows = connectionInTurn().prepare(
            "SELECT h.id AS id, h.address AS address, h.service AS service, cn.display_name AS name\n"
            "FROM handle h LEFT JOIN contact_name cn ON cn.normalized_value = h.normalized\n"
            "WHERE h.id IN (" + joinedIDs(missing) + ")").all();
        // Read every row before touching the cache, so a failure leaves it as it was.
        for (const auto& row : rows) {
            const auto id = row.int64("id");
            if (!id) continue;
            participantCache_.insert_or_assign(*id, Participant{.handleID = *id,
                                                                .address = row.string("address").value_or(""),
                                                                .service = row.string("service").value_or(""),
                                                                .contactName = row.string("name")});
        }
    }
    ParticipantMap found;
    for (const std::int64_t id : wanted) {
        const auto cached = participantCache_.find(id);
        if (cached != participantCache_.end()) found.emplace(id, cached->second);
    }
    return found;
}

}  // namespace cobaltmere::archive
