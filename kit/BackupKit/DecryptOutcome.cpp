/*
 * Turns the outcome's two checks into a single reason word; a file failing both reports only its
 * padding.
 */
#include "BackupKit/DecryptOutcome.h"

namespace cobaltmere::backupkit {

std::optional<std::string> DecryptOutcome::problemReason() const {
    if (!paddingIsValid()) return std::string(paddingInvalidReason);
    if (!sizeMatchesDeclared()) return std::string(sizeMismatchReason);
    return std::nullopt;
}

}  // namespace cobaltmere::backupkit
