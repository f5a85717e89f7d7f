/*
 * Folds the importer's events into the value the screens show, and derives from it one overall
 * fraction and one phrase. `apply` moves the stage, its fraction and the byte counts, and leaves
 * out steps too small to see; `overall` and `stageText` only read those fields, so they show the
 * last event that was let through. `readableWord` is separate and turns stored words into display
 * text.
 */
#include "Import/ImportProgress.h"

#include "Archive/Compaction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {

using importer::ImportStage;

// The nine weights add up to 1, so a run whose last stage is full reads 1. A change to one weight
// has to be balanced in another.
double weight(ImportStage stage) {
    switch (stage) {
    case ImportStage::discover: return 0.01;
    case ImportStage::unlock: return 0.02;
    case ImportStage::stageDatabases: return 0.05;
    case ImportStage::contacts: return 0.02;
    case ImportStage::handlesAndChats: return 0.02;
    case ImportStage::messages: return 0.36;
    case ImportStage::attachments: return 0.46;
    case ImportStage::stats: return 0.04;
    case ImportStage::verifyAndFinish: return 0.02;
    }
    return 0;
}

}  // namespace

ImportProgress ImportProgress::starting(std::string deviceName, bool isEncrypted) {
    ImportProgress progress;
    progress.deviceName = std::move(deviceName);
    progress.isEncrypted = isEncrypted;
    return progress;
}

bool ImportProgress::apply(const importer::ImportEvent& event) {
    if (const auto* stageEvent = event.payloadIf<importer::ImportEvent::Stage>()) {
        // The comparison is with the fraction last shown, so small steps add up: at 0.500 an event
        // of 0.505 is dropped, and a later 0.512 is applied.
        if (stageEvent->stage == stage && std::abs(stageEvent->progress - stageFraction) < 0.01 &&
            stageEvent->progress < 1) {
            return false;
        }
        stage = stageEvent->stage;
        stageFraction = stageEvent->progress;
        return true;
    }
    if (const auto* bytes = event.payloadIf<importer::ImportEvent::Bytes>()) {
        // Without an expected total there is nothing to divide by, and the event is applied as it
        // is. With 1000 expected and 400 shown, 404 is dropped and 406 applied.
        if (bytes->expected > 0 &&
            std::abs(static_cast<double>(bytes->done - bytesDone) / static_cast<double>(bytes->expected)) < 0.005 &&
            bytes->done < bytes->expected) {
            return false;
        }
        bytesDone = bytes->done;
        bytesExpected = bytes->expected;
        if (stage == ImportStage::attachments && bytes->expected > 0) {
            stageFraction = static_cast<double>(bytes->done) / static_cast<double>(bytes->expected);
        }
        return true;
    }
    return false;
}

double ImportProgress::overall() const {
    double total = 0;
    // Relies on the list being in the order of the run. Messages at one half gives 0.12 for the
    // five stages before it plus 0.36 * 0.5, which is 0.30.
    for (const ImportStage earlier : importer::kAllImportStages) {
        if (earlier == stage) break;
        total += weight(earlier);
    }
    // NaN would pass through the clamp unchanged, so it counts as 0 first.
    total += weight(stage) * std::clamp(std::isnan(stageFraction) ? 0.0 : stageFraction, 0.0, 1.0);
    return std::min(total, 1.0);
}

std::string ImportProgress::stageText() const {
    switch (stage) {
    case ImportStage::discover: return "Reading the backup";
    case ImportStage::unlock: return "Unlocking the backup";
    case ImportStage::stageDatabases: return "Copying the message database";
    case ImportStage::contacts: return "Reading contacts";
    case ImportStage::handlesAndChats: return "Reading conversations";
    case ImportStage::messages: return "Archiving messages";
    case ImportStage::attachments:
        if (bytesExpected <= 0) return "Copying and verifying attachments";
        return "Copying and verifying attachments, " + archive::formatByteCount(bytesDone) + " of " +
               archive::formatByteCount(bytesExpected);
    case ImportStage::stats: return "Updating conversation totals";
    case ImportStage::verifyAndFinish: return "Checking every message was stored";
    }
    return {};
}

std::string readableWord(const std::string& word) {
    std::string text = word;
    std::replace(text.begin(), text.end(), '_', ' ');
    if (text.empty()) return text;
    std::int32_t offset = 0;
    UChar32 first = 0;
    // Moves `offset` past the first character, however many bytes it has; ill-formed UTF-8 gives a
    // negative value and the text stays as it is.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), first);
    if (first < 0) return text;
    const UChar32 upper = u_toupper(first);
    if (upper == first) return text;
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(encoded, length, U8_MAX_LENGTH, upper, error);
    if (error) return text;
    // The upper-case form may take another number of bytes, so the string is joined anew and not
    // overwritten in place.
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) +
           text.substr(static_cast<std::size_t>(offset));
}

}  // namespace cobaltmere::app
