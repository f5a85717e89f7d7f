#pragma once

#include "MessageSource/Body/BodyResolver.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Decoding again the message bodies that were undecodable when imported. Nothing is changed in
// place: each body that now resolves gets a new latest version (with its parts, links and
// full-text row) under one maintenance_run row; the undecodable version stays in the history.
namespace cobaltmere::archive {

class Archive;

// The outcome of one pass. JSON: an object with exactly these member names, all required when
// decoding.
struct BodyRebuild {
    // The maintenance_run row this pass wrote.
    std::int64_t maintenanceID = 0;
    // Latest versions whose body state was "undecodable".
    int examined = 0;
    // New versions appended.
    int appended = 0;
    // examined minus appended.
    int stillUndecodable = 0;
    // Wall-clock seconds from before the transaction began to the end of the last insert.
    double seconds = 0;

    friend bool operator==(const BodyRebuild&, const BodyRebuild&) = default;
};

void to_json(nlohmann::json& json, const BodyRebuild& rebuild);
// Throws nlohmann's out_of_range or type_error for a missing or mistyped member.
void from_json(const nlohmann::json& json, BodyRebuild& rebuild);

// Why a rebuild was refused before it read anything.
class RebuildBodiesError : public std::runtime_error {
public:
    enum class Kind { notWritable };  // "the archive was opened read-only"

    static RebuildBodiesError notWritable();
    Kind kind() const { return kind_; }

private:
    RebuildBodiesError(Kind kind, const char* sentence) : std::runtime_error(sentence), kind_(kind) {}
    Kind kind_;
};

// Progress of a pass: (done, total) before each candidate, then once (total, total).
using BodyRebuildProgress = std::function<void(int done, int total)>;

// Runs one pass over `archive` in one IMMEDIATE transaction: every message whose latest version
// is "undecodable" is resolved again from its stored attributed body alone (the stored text is
// not consulted) with `decode`; each body that now resolves as "ok" gets a version with seq one
// above, no import, the pass's maintenance id, and the old version's attributed body and summary
// bytes unchanged. Bodies that fail again, or resolve as empty or without a body, get nothing.
// One maintenance_run row is written even when nothing was examined.
//
// The caller holds the archive's lock file. Runs on the caller's thread and calls `progress`
// there, inside the open transaction. Throws RebuildBodiesError::notWritable for a read-only
// archive before any database work; every other failure (a statement, the write policy, a
// throwing `decode` or `progress`) rolls the whole pass back, leaving no run row and no version,
// and is rethrown unchanged.
BodyRebuild rebuildBodies(Archive& archive, std::string_view appVersion,
                          const messagesource::BodyResolver::Decoder& decode,
                          const BodyRebuildProgress& progress = {});

}  // namespace cobaltmere::archive
