#pragma once

#include <string>
#include <string_view>

// Statements behind the reader's figures, in one place so that the reader runs them and the
// tests and benchmarks read them. None binds a value.
namespace cobaltmere::archive::FigureSQL {

// The finish and backup dates of the newest completed iPhone-backup import (at most one row).
std::string latestCompletedBackupRun();

// Counts the attachments whose current state is the word `state` and that pass
// `attachmentCondition`, a trusted condition on the attachment table under the alias a.
std::string attachmentsInState(std::string_view state, std::string_view attachmentCondition);

// One row, columns verified, missing (both over every attachment passing
// `attachmentCondition`), not_on_phone and not_on_mac (of those, the ones not marked hidden):
// the counts of attachments by current state, each state worked out once. The condition is
// trusted, on the attachment table under the alias a; "1" takes every attachment.
std::string attachmentStateCounts(std::string_view attachmentCondition);

// Per chat (-1 for messages without one) the counts of attachments not marked hidden by
// current state: columns chat_id, total, verified, missing, not_on_mac, not_on_phone, partial.
const std::string& attachmentHealth();

// Counts messages other than reactions first archived by a capture pass; the condition
// " AND r.started_at >= ?" may be appended, r being the pass.
const std::string& capturedMessages();

}  // namespace cobaltmere::archive::FigureSQL
