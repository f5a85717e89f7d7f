// Keybags come from the backup folder, so the parser must refuse any bytes cleanly: either a
// BackupKitError or a keybag that keeps every promise of its header.
#include "BackupKit/BackupKitError.h"
#include "BackupKit/Keybag.h"
#include "BackupKit/WrappedKey.h"

#include <cstdlib>
#include <set>

using namespace cobaltmere::backupkit;

// Both parsers get the same bytes in turn. A BackupKitError ends only its own try block, so bytes
// refused as a keybag still reach the WrappedKey check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const Keybag keybag(bytes);
        if (keybag.salt().empty()) std::abort();
        if (keybag.iterations() < 1 || keybag.iterations() > Keybag::maximumIterations) std::abort();
        if (keybag.dataProtectionIterations().has_value() != keybag.dataProtectionSalt().has_value()) std::abort();
        if (keybag.dataProtectionIterations() &&
            (*keybag.dataProtectionIterations() < 1 ||
             *keybag.dataProtectionIterations() > Keybag::maximumDataProtectionIterations ||
             keybag.dataProtectionSalt()->empty())) {
            std::abort();
        }
        std::set<std::uint32_t> classes;
        for (const auto& record : keybag.classKeys()) {
            // insert reports false for a class already in the set, so a second record of one class
            // aborts just as class 0 does.
            if (record.protectionClass == 0 || !classes.insert(record.protectionClass).second) std::abort();
        }
        if (!(Keybag(bytes) == keybag)) std::abort();
    } catch (const BackupKitError&) {
    }
    try {
        const WrappedKey key(bytes);
        if (size != WrappedKey::encodedLength || key.encoded() != std::vector<std::uint8_t>(data, data + size)) std::abort();
    } catch (const BackupKitError&) {
        // Length alone decides here: input of encodedLength bytes must be accepted and encode back
        // to itself, and input of another length must be refused.
        if (size == WrappedKey::encodedLength) std::abort();
    }
    return 0;
}
