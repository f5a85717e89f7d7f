/*
 * Converts import stages to and from their stored numbers, their words and JSON, and picks the
 * stages a run needs. Decoding from JSON goes through the same range check as decoding a plain
 * integer.
 */
#include "Importer/ImportStage.h"

#include "MessageSource/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace cobaltmere::importer {

std::optional<ImportStage> importStageFromRaw(std::int64_t raw) {
    // The numbers run from 1 to 9 without a gap, so checking both ends is enough: 0 and 10 give
    // nothing. A stage numbered outside these ends would need this check changed too.
    if (raw < rawValue(ImportStage::discover) || raw > rawValue(ImportStage::verifyAndFinish)) return std::nullopt;
    return static_cast<ImportStage>(raw);
}

std::vector<ImportStage> stagesFor(bool encrypted) {
    std::vector<ImportStage> stages;
    for (const ImportStage stage : kAllImportStages) {
        if (stage == ImportStage::unlock && !encrypted) continue;
        stages.push_back(stage);
    }
    return stages;
}

std::string_view name(ImportStage stage) {
    switch (stage) {
    case ImportStage::discover: return "discover";
    case ImportStage::unlock: return "unlock";
    case ImportStage::stageDatabases: return "stage";
    case ImportStage::contacts: return "contacts";
    case ImportStage::handlesAndChats: return "handles";
    case ImportStage::messages: return "messages";
    case ImportStage::attachments: return "attachments";
    case ImportStage::stats: return "stats";
    case ImportStage::verifyAndFinish: return "finish";
    }
    return "";
}

void to_json(nlohmann::json& json, ImportStage stage) { json = rawValue(stage); }

void from_json(const nlohmann::json& json, ImportStage& stage) {
    const auto raw = messagesource::integerOrThrow<std::int64_t>(json);
    const std::optional<ImportStage> decoded = importStageFromRaw(raw);
    if (!decoded) throw std::out_of_range("no import stage has the number " + std::to_string(raw));
    // Assigned only after both checks, so a failed decode leaves the caller's stage unchanged.
    stage = *decoded;
}

}  // namespace cobaltmere::importer
