/*
 * Forwards contact name, pending suggestion, rejected name and handle lookups to the query code
 * that does the work. Each method runs its query inside operation(), under its own reader
 * interval, and takes the connection from connectionInTurn() within that call, so a new lookup
 * here should fetch its connection inside the lambda too.
 */
#include "Archive/Reader/ArchiveReader.h"

namespace cobaltmere::archive {

ContactNameSources ArchiveReader::contactNameSources(std::string_view address) {
    return operation(ReaderInterval::contactNameSources,
                     [&] { return readContactNameSources(connectionInTurn(), address); });
}

std::vector<PendingContactSuggestion> ArchiveReader::pendingContactSuggestions() {
    return operation(ReaderInterval::pendingContactSuggestions,
                     [&] { return PendingSuggestionQuery::run(connectionInTurn()); });
}

std::int64_t ArchiveReader::rejectedNameCount() {
    return operation(ReaderInterval::rejectedNameCount,
                     [&] { return PendingSuggestionQuery::rejectedNameCount(connectionInTurn()); });
}

std::vector<HandleMatch> ArchiveReader::handles(std::string_view text, std::int64_t limit,
                                                const HiddenConversations& hidden) {
    return operation(ReaderInterval::handles, [&] { return HandleSearch::run(connectionInTurn(), text, limit, hidden); });
}

}  // namespace cobaltmere::archive
