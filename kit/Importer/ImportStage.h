#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace cobaltmere::importer {

// The nine stages of a backup import, in the order a run goes through them. The raw value is
// what is stored and encoded; the enumeration's own order is the stages' order, so `<` says
// which comes first.
enum class ImportStage : std::int64_t {
    discover = 1,
    unlock = 2,
    stageDatabases = 3,
    contacts = 4,
    handlesAndChats = 5,
    messages = 6,
    attachments = 7,
    stats = 8,
    verifyAndFinish = 9,
};

// Every stage, in order.
inline constexpr std::array<ImportStage, 9> kAllImportStages = {
    ImportStage::discover,        ImportStage::unlock,   ImportStage::stageDatabases,
    ImportStage::contacts,        ImportStage::handlesAndChats, ImportStage::messages,
    ImportStage::attachments,     ImportStage::stats,    ImportStage::verifyAndFinish,
};

constexpr std::int64_t rawValue(ImportStage stage) { return static_cast<std::int64_t>(stage); }

// The stage for 1 … 9; nothing for any other integer.
std::optional<ImportStage> importStageFromRaw(std::int64_t raw);

// The stages a run of a backup goes through: all nine for an encrypted backup, every one but
// `unlock` for a plain one.
std::vector<ImportStage> stagesFor(bool encrypted);

// The stage word stored with an import problem and shown in reports: "discover", "unlock",
// "stage", "contacts", "handles", "messages", "attachments", "stats", "finish".
std::string_view name(ImportStage stage);

// JSON: the raw value as an integer. Decoding anything else throws nlohmann's type error
// (not an integer) or std::out_of_range (an integer outside 1 … 9).
void to_json(nlohmann::json& json, ImportStage stage);
void from_json(const nlohmann::json& json, ImportStage& stage);

}  // namespace cobaltmere::importer
