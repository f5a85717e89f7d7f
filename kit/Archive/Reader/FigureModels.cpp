/*
 * Writes the reader's figure values as one line of text, so that a failed comparison in a test
 * shows what each side held. Every operator prints its type's name and then labelled fields in a
 * fixed order. Fields that may be absent go through writeOptional, which puts "none" in their
 * place.
 */
#include "Archive/Reader/FigureModels.h"

#include <ostream>

namespace cobaltmere::archive {

namespace {

// Returns nothing, so it cannot stand inside a chain of <<; the operators below therefore end
// their statement before each optional field.
template <typename Value>
void writeOptional(std::ostream& out, const std::optional<Value>& value) {
    if (value) {
        out << *value;
    } else {
        out << "none";
    }
}

// For an optional date both overloads fit equally well, and the language then prefers this one
// because it is not a template. Dates are thus written as a number through secondsSince1970, as
// the dates that cannot be absent are.
void writeOptional(std::ostream& out, const std::optional<ArchiveDate>& date) {
    if (date) {
        out << secondsSince1970(*date);
    } else {
        out << "none";
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ImportRunSummary& run) {
    out << "ImportRunSummary{id " << run.id << ", started " << secondsSince1970(run.startedAt) << ", finished ";
    writeOptional(out, run.finishedAt);
    out << ", \"" << run.status << "\", \"" << run.backupPath << "\", device ";
    writeOptional(out, run.deviceName);
    out << ", iOS ";
    writeOptional(out, run.iosVersion);
    out << ", backup ";
    writeOptional(out, run.backupDate);
    out << (run.encrypted ? ", encrypted" : ", plain") << ", read ";
    writeOptional(out, run.messagesRead);
    out << ", new ";
    writeOptional(out, run.messagesNew);
    out << ", verified ";
    writeOptional(out, run.attachmentsVerified);
    out << ", missing ";
    writeOptional(out, run.attachmentsMissing);
    out << ", problems {";
    // The map is ordered by its keys, so equal counts print alike. Two errors and five warnings
    // give "error: 2 warning: 5 " with a space after the last entry.
    for (const auto& [severity, count] : run.problemCounts) out << severity << ": " << count << " ";
    return out << "}}";
}

// The defaulted equality takes in a new field by itself but this text does not, so a field left
// out here could make two unequal values print the same.
std::ostream& operator<<(std::ostream& out, const ArchiveStats& stats) {
    out << "ArchiveStats{messages " << stats.messages << ", conversations " << stats.conversations << ", chats "
        << stats.chats << ", attachments " << stats.attachments << ", verified " << stats.attachmentsVerified
        << ", missing " << stats.attachmentsMissing << ", archivedNotOnPhone " << stats.attachmentsArchivedNotOnPhone
        << ", notOnThisMac " << stats.attachmentsNotOnThisMac << ", blobs " << stats.blobs << ", bytesVerified "
        << stats.bytesVerified << ", databaseBytes " << stats.databaseBytes << ", imports " << stats.imports
        << ", lastCompletedImport ";
    writeOptional(out, stats.lastCompletedImport);
    out << ", lastBackupDate ";
    writeOptional(out, stats.lastBackupDate);
    return out << "}";
}

std::ostream& operator<<(std::ostream& out, const SectionCounts& counts) {
    return out << "SectionCounts{conversations " << counts.conversations << ", attachments " << counts.attachments
               << ", links " << counts.links << ", imports " << counts.imports << "}";
}

std::ostream& operator<<(std::ostream& out, const AttachmentHealth& health) {
    // The stored unverified count is printed rather than worked out again, so a value whose counts
    // do not add up shows as it is.
    return out << "AttachmentHealth{total " << health.total << ", verified " << health.verified << ", missing "
               << health.missing << ", unverified " << health.unverified << ", partial " << health.partial
               << ", notOnThisMac " << health.notOnThisMac << ", archivedNotOnPhone " << health.archivedNotOnPhone
               << "}";
}

std::ostream& operator<<(std::ostream& out, const LiveCaptureStatus& status) {
    out << "LiveCaptureStatus{lastPassAt ";
    writeOptional(out, status.lastPassAt);
    out << ", since " << status.capturedSince << ", total " << status.capturedTotal << ", notOnThisMac "
        << status.notOnThisMac << ", lastFailure ";
    writeOptional(out, status.lastFailure);
    return out << "}";
}

}  // namespace cobaltmere::archive
