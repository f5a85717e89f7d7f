// A backup folder's three property lists come from wherever the backup was copied from. Any
// bytes in them must give a descriptor or the BackupKitError its header lists, and a descriptor
// keeps the header's promises: the udid, the dates, the manifest version and the keys are read
// exactly as documented.
//
// Input: one byte of flags, then Info.plist, Manifest.plist and Status.plist separated by
// "\n@@\n". The files are written into a scratch folder beside this program for each run.
// Flags: 1 writes Status.plist, 2 creates Manifest.db, 4 creates Manifest.mbdb, 8 leaves out
// Info.plist, 16 leaves out Manifest.plist, 32 names the folder with a trailing slash, 64 makes
// Status.plist a FIFO and 128 makes Info.plist a link to an endless device: neither is a
// property list, and neither may block or exhaust the read.
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/PropertyListFile.h"
#include "BackupKit/WrappedKey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

using namespace cobaltmere::backupkit;
using cobaltmere::messagesource::PropertyListValue;
using Dictionary = PropertyListValue::Dictionary;

namespace {

constexpr std::string_view kSeparator = "\n@@\n";
// Doubles as the expected udid when Info.plist has no usable "Unique Identifier", so the scratch
// folder must end in exactly this name.
constexpr const char* kFolderName = "00008101-FUZZ";

// Aborting makes libFuzzer report a crash and keep the input that caused it. Because it does not
// return, code after a failed check may rely on what was checked, such as a pointer being
// non-null.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "broken promise: %s\n", why.c_str());
    std::abort();
}

// The folder is created on the first call and reused for the life of the process. The process id
// in its name keeps fuzzers running side by side from overwriting each other's files.
const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                          ("scratch-BackupDescriptorReader-" + std::to_string(::getpid())) / kFolderName;
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

enum class Kind { file, fifo, endlessDevice };

// Puts one file into the state this run wants; without contents the path stays absent, whatever
// `kind` says.
void place(const std::filesystem::path& path, std::optional<std::string_view> contents, Kind kind = Kind::file) {
    // What an earlier run left must go first: opening a leftover FIFO for writing would block, and
    // writing through a leftover link would go to the device instead of a file.
    std::filesystem::remove(path);
    if (!contents) return;
    if (kind == Kind::fifo) {
        if (::mkfifo(path.c_str(), 0600) != 0) fail("cannot make the scratch FIFO " + path.string());
        return;
    }
    if (kind == Kind::endlessDevice) {
        std::filesystem::create_symlink("/dev/zero", path);
        return;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(contents->data(), static_cast<std::streamsize>(contents->size()));
    if (!out) fail("cannot write the scratch file " + path.string());
}

// Gives nothing both for bytes that do not parse and for a root of another kind, such as an array,
// because the reader is expected to refuse both with the same reason.
std::optional<Dictionary> dictionaryOf(std::string_view bytes) {
    const auto parsed = parsePropertyList(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!parsed || !parsed->dictionaryValue()) return std::nullopt;
    return *parsed->dictionaryValue();
}

// The pointer refers into `dictionary` and is valid only as long as that dictionary is; null means
// the key is absent.
const PropertyListValue* valueFor(const Dictionary& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

// A value of another kind counts as absent, so a "Device Name" stored as an integer must leave the
// descriptor's field empty.
std::optional<std::string> textFor(const Dictionary& dictionary, const char* key) {
    const PropertyListValue* value = valueFor(dictionary, key);
    if (!value || value->kind() != PropertyListValue::Kind::string) return std::nullopt;
    return *value->stringValue();
}

// Whether the text is a decimal number as people write one: optional sign, digits with at most
// one point, optional exponent; or a spelling of infinity or not-a-number.
std::optional<long double> decimalValue(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::string rest = text.substr(at);
    std::string lowered;
    for (char c : rest) lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    // A match means the text is not empty, so reading text[0] for the sign is within bounds.
    if (lowered == "inf" || lowered == "infinity") return text[0] == '-' ? -INFINITY : INFINITY;
    if (lowered == "nan") return NAN;
    std::size_t digits = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
        if (text[at] >= '0' && text[at] <= '9') {
            ++digits;
        } else if (text[at] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    // At least one digit is needed on either side of the point: ".5" and "5." pass, while "", "-"
    // and "." do not.
    if (digits == 0) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t exponent = at + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        std::size_t exponentDigits = 0;
        while (exponent < text.size() && text[exponent] >= '0' && text[exponent] <= '9') ++exponent, ++exponentDigits;
        if (exponentDigits == 0) return std::nullopt;
        at = exponent;
    }
    // Anything left over makes the text no number. For "10.3.3" the scan stops at the second
    // point, and for "0x10" at the x, although strtold by itself would take a leading part of the
    // first and the whole of the second.
    if (at != text.size()) return std::nullopt;
    return std::strtold(text.c_str(), nullptr);
}

// A date must be the stored seconds from 2001, to the microsecond, or absent when no date of
// ours could hold it; a plain date (within ten thousand years) is never dropped.
void checkDate(const Dictionary& dictionary, const char* key, const std::optional<Date>& read) {
    const PropertyListValue* value = valueFor(dictionary, key);
    const std::optional<double> seconds =
        value && value->kind() == PropertyListValue::Kind::date ? value->dateValue() : std::nullopt;
    // An absent key and a value of another kind are treated alike: the descriptor must then hold
    // no date.
    if (!seconds) {
        if (read) fail(std::string(key) + " read from a value that is no date");
        return;
    }
    if (!read) {
        // The bound of 3.2e11 seconds is a little over ten thousand years either side of 2001.
        // Dropping a date is accepted beyond it or for a value that is not finite.
        if (std::isfinite(*seconds) && std::fabs(*seconds) < 3.2e11) fail(std::string(key) + " dropped");
        return;
    }
    // 978307200 is the number of seconds from 1970 to the start of 2001, and the result is in
    // microseconds: a stored 0.5 is expected as 978307200500000.
    const long double expected = (static_cast<long double>(*seconds) + 978307200.0L) * 1e6L;
    const long double got = static_cast<long double>(read->time_since_epoch().count());
    // One microsecond allows for rounding; the relative part allows for the limited precision of a
    // double far from 2001. Near 2001 the expected value is about 9.8e14, so the two together
    // allow roughly 2 microseconds.
    if (std::fabs(got - expected) > 1.0L + std::fabs(expected) * 1e-15L) fail(std::string(key) + " moved");
}

// Checks that a refusal is justified by the input. Each known payload is compared with the flags
// and the separately parsed dictionaries, then returns; an error that matches none of them reaches
// the failure at the end. An empty optional does not say why there is no dictionary, so the flags
// are needed to tell a file left out from one that is invalid.
void checkRefusal(const BackupKitError& error, std::uint8_t flags, const std::optional<Dictionary>& info,
                  const std::optional<Dictionary>& manifest, const std::optional<Dictionary>& status) {
    const std::string description = error.description();
    if (description.empty()) fail("empty description");
    if (const auto* unsupported = error.payloadIf<BackupKitError::ManifestFormatUnsupported>()) {
        if (unsupported->text == "Manifest.mbdb (a backup from iOS 9 or earlier)") {
            // The mask keeps the two database flags, and the result is 4 only when Manifest.mbdb
            // exists without Manifest.db. With both present it is 6, and the old file must not
            // cause a refusal.
            if ((flags & 6) != 4) fail("Manifest.mbdb refusal beside Manifest.db or without Manifest.mbdb");
            return;
        }
        const std::string prefix = "manifest version ", suffix = " (before iOS 10)";
        const std::string& text = unsupported->text;
        // The length test comes first so that prefix and suffix cannot overlap, which would make
        // the length passed to substr below wrap around. "manifest version 9.1 (before iOS 10)"
        // leaves "9.1".
        if (text.size() < prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
            fail("unsupported format sentence: " + text);
        }
        const auto number = decimalValue(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
        // Written as a negated comparison so that not-a-number, which compares false with
        // everything, fails here too.
        if (!number || !(*number < 10)) fail("refused a manifest version that is no number below 10: " + text);
        return;
    }
    if (const auto* missing = error.payloadIf<BackupKitError::BackupFileMissing>()) {
        if (!(missing->name == "Info.plist" && (flags & 8)) && !(missing->name == "Manifest.plist" && (flags & 16))) {
            fail("missing file that is there: " + missing->name);
        }
        return;
    }
    if (const auto* invalid = error.payloadIf<BackupKitError::BackupPlistInvalid>()) {
        if (invalid->reason == "not a property list dictionary") {
            // Each file must have been written and yet give no dictionary; a required file that
            // was left out has to be reported as missing instead. The FIFO and the endless device
            // come under this reason as well, since their dictionaries are left empty.
            const bool invalidAsSaid = (invalid->file == "Info.plist" && !info && !(flags & 8)) ||
                                       (invalid->file == "Manifest.plist" && !manifest && !(flags & 16)) ||
                                       (invalid->file == "Status.plist" && !status && (flags & 1));
            if (!invalidAsSaid) fail("refused " + invalid->file + " that is a dictionary or absent");
            return;
        }
        // The remaining reasons concern what is inside Manifest.plist, so it must have parsed;
        // this also makes the dereferences of `manifest` below valid.
        if (invalid->file != "Manifest.plist" || !manifest) fail("refusal of a manifest that does not parse");
        if (invalid->reason == "encrypted but has no BackupKeyBag") {
            const PropertyListValue* encrypted = valueFor(*manifest, "IsEncrypted");
            const PropertyListValue* keybag = valueFor(*manifest, "BackupKeyBag");
            // Comparing the optional with true also fails a value that is no boolean. A
            // BackupKeyBag that holds something other than data counts as no keybag.
            if (!encrypted || encrypted->boolValue() != true || (keybag && keybag->dataValue())) {
                fail("no-keybag refusal of a manifest with a keybag or not encrypted");
            }
            return;
        }
        const PropertyListValue* key = valueFor(*manifest, "ManifestKey");
        if (!key || !key->dataValue()) fail("ManifestKey refusal without ManifestKey data: " + invalid->reason);
        // Parses the same bytes again: the constructor has to throw, and the refusal must carry
        // that error's description. If it does not throw, fail() aborts, so the catch below sees
        // just the constructor's error.
        try {
            WrappedKey parsed(std::span<const std::uint8_t>(*key->dataValue()));
            fail("ManifestKey refused although it parses");
        } catch (const BackupKitError& keyError) {
            if (invalid->reason != "ManifestKey: " + keyError.description()) fail("ManifestKey reason " + invalid->reason);
        }
        return;
    }
    // Every file the target writes is a regular file it can read.
    fail("undocumented refusal: " + description);
}

}  // namespace

// Runs one input: splits it, lays out the folder, works out the expected result from the same
// bytes in memory, then compares it with what BackupDescriptor::read gives. A justified refusal
// and a correct descriptor both return 0; a broken promise aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view parts[3];
    std::size_t start = 0;
    // The third part takes all that remains, further separators included. When a separator is
    // missing, `start` moves to the end, where substr gives an empty part instead of throwing:
    // "A\n@@\nB" becomes "A", "B" and "".
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? rest.find(kSeparator, start) : std::string_view::npos;
        parts[i] = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? rest.size() : end + kSeparator.size();
    }

    // All five paths are placed on each run, including those meant to be absent, so nothing from
    // the previous input remains.
    const std::filesystem::path& folder = scratchFolder();
    place(folder / "Info.plist", (flags & 8) ? std::nullopt : std::optional(parts[0]),
          (flags & 128) ? Kind::endlessDevice : Kind::file);
    place(folder / "Manifest.plist", (flags & 16) ? std::nullopt : std::optional(parts[1]));
    place(folder / "Status.plist", (flags & 1) ? std::optional(parts[2]) : std::nullopt,
          (flags & 64) ? Kind::fifo : Kind::file);
    // The databases are empty files, as the checks here depend on their presence alone. An empty
    // string creates the file; nullopt leaves it out.
    place(folder / "Manifest.db", (flags & 2) ? std::optional<std::string_view>("") : std::nullopt);
    place(folder / "Manifest.mbdb", (flags & 4) ? std::optional<std::string_view>("") : std::nullopt);
    // Appending an empty component adds the trailing slash, after which the path's filename() is
    // empty; the folder name must still be found for the udid.
    const std::filesystem::path asked = (flags & 32) ? folder / "" : folder;

    // The special files count as having no dictionary even if the input's part would parse,
    // because those bytes are not what the reader finds on disk.
    const std::optional<Dictionary> info = (flags & (8 | 128)) ? std::nullopt : dictionaryOf(parts[0]);
    const std::optional<Dictionary> manifest = (flags & 16) ? std::nullopt : dictionaryOf(parts[1]);
    const std::optional<Dictionary> status = (flags & 1) && !(flags & 64) ? dictionaryOf(parts[2]) : std::nullopt;

    BackupDescriptor descriptor;
    try {
        descriptor = BackupDescriptor::read(asked);
    } catch (const BackupKitError& error) {
        checkRefusal(error, flags, info, manifest, status);
        return 0;
    }
    if ((flags & 6) == 4) fail("read a folder with only Manifest.mbdb");
    // Status.plist may be absent, but once written it must be a dictionary. Past this line `info`
    // and `manifest` can be dereferenced.
    if (!info || !manifest || ((flags & 1) && !status)) fail("read a folder whose property lists are not all dictionaries");

    // Paths compare component by component, so a trailing slash that was added or lost counts as a
    // change.
    if (descriptor.folder != asked) fail("folder changed");
    if (descriptor.hasManifestDatabase != ((flags & 2) != 0)) fail("hasManifestDatabase");
    const std::optional<std::string> identifier = textFor(*info, "Unique Identifier");
    // An empty identifier is treated like a missing one and gives way to the folder's name.
    if (descriptor.udid != (identifier && !identifier->empty() ? *identifier : std::string(kFolderName))) {
        fail("udid " + descriptor.udid);
    }
    if (descriptor.deviceName != textFor(*info, "Device Name") || descriptor.productType != textFor(*info, "Product Type") ||
        descriptor.productVersion != textFor(*info, "Product Version") ||
        descriptor.buildVersion != textFor(*info, "Build Version")) {
        fail("Info.plist text");
    }
    checkDate(*info, "Last Backup Date", descriptor.lastBackupDate);

    if (status) {
        const std::optional<std::string> state = textFor(*status, "SnapshotState");
        // Only the exact text "finished" counts as finished; other text, even an empty string, is
        // a snapshot in progress under that name, and a value that is not text counts as missing.
        const SnapshotState expected = !state                ? SnapshotState::missing()
                                       : *state == "finished" ? SnapshotState::finished()
                                                              : SnapshotState::inProgress(*state);
        if (descriptor.snapshotState != expected) fail("snapshot state");
        const PropertyListValue* full = valueFor(*status, "IsFullBackup");
        if (descriptor.isFullBackup != (full ? full->boolValue() : std::nullopt)) fail("IsFullBackup");
        if (descriptor.statusVersion != textFor(*status, "Version")) fail("Status.plist Version");
        checkDate(*status, "Date", descriptor.statusDate);
    } else if (descriptor.snapshotState != SnapshotState::missing() || descriptor.isFullBackup ||
               descriptor.statusDate || descriptor.statusVersion) {
        fail("Status.plist fields without Status.plist");
    }
    // A finished snapshot is not enough: without Manifest.db the backup must not be called ready.
    if (descriptor.isReady() != (descriptor.snapshotState == SnapshotState::finished() && (flags & 2))) fail("isReady");

    const PropertyListValue* encrypted = valueFor(*manifest, "IsEncrypted");
    if (descriptor.isEncrypted != (encrypted && encrypted->boolValue() == true)) fail("isEncrypted");
    if (descriptor.isEncrypted) {
        const PropertyListValue* keybag = valueFor(*manifest, "BackupKeyBag");
        // An encrypted manifest without keybag data should have been refused, so getting here
        // without one is a failure in itself.
        if (!descriptor.keybag || !keybag || !keybag->dataValue() || *descriptor.keybag != *keybag->dataValue()) {
            fail("keybag of an encrypted backup");
        }
        const PropertyListValue* key = valueFor(*manifest, "ManifestKey");
        // The manifest key is optional, but data stored under ManifestKey must be kept. Comparing
        // the encoded form covers the class number and the wrapped bytes at once.
        if (descriptor.manifestKey.has_value() != (key && key->dataValue())) fail("manifest key kept or lost");
        if (descriptor.manifestKey && descriptor.manifestKey->encoded() != *key->dataValue()) fail("manifest key bytes");
    } else if (descriptor.keybag || descriptor.manifestKey) {
        fail("keys kept by an unencrypted backup");
    }

    const PropertyListValue* version = valueFor(*manifest, "Version");
    // The version may be stored as text, an integer or a real; with another kind the descriptor
    // must have none.
    if (descriptor.manifestVersion.has_value() !=
        (version && (version->stringValue() || version->intValue() || version->realValue()))) {
        fail("manifest version kept or lost");
    }
    if (descriptor.manifestVersion) {
        if (version->stringValue() && *descriptor.manifestVersion != *version->stringValue()) fail("version text");
        if (version->intValue() && *descriptor.manifestVersion != std::to_string(*version->intValue())) {
            fail("integer version " + *descriptor.manifestVersion);
        }
        const auto number = decimalValue(*descriptor.manifestVersion);
        // A number below 10 should have ended in a refusal. Text that is no plain number, such as
        // "10.3.3", passes, and so does not-a-number.
        if (number && *number < 10) fail("accepted manifest version " + *descriptor.manifestVersion);
        if (version->realValue()) {
            if (!number) fail("real version is no number: " + *descriptor.manifestVersion);
            const double real = *version->realValue();
            const double reread = std::strtod(descriptor.manifestVersion->c_str(), nullptr);
            // The text of a real may take different forms but must read back as the same double.
            // Not-a-number never equals itself, so it needs its own test.
            if (!(std::isnan(real) ? std::isnan(reread) : reread == real)) {
                fail("real version " + *descriptor.manifestVersion);
            }
        }
    }

    // The files have not changed since the first read, so the result must not depend on anything
    // that read left behind.
    if (!(BackupDescriptor::read(asked) == descriptor)) fail("a second read differs");
    return 0;
}
