/*
 * Turns a set of adjustable fields and a list of files into an on-disk iPhone backup folder for
 * tests. The add methods only collect entries, and nothing reaches the disk until build, which
 * writes the property lists first and then a SQLite manifest together with the content files its
 * rows describe. An optional keybag, made from the password, decides whether keys are wrapped and
 * bytes encrypted along the way. Large files are streamed in pieces, while small ones are handled
 * whole. Keys and filler bytes come from fixed seeds, so the same fields give the same keys on
 * each run.
 */
#include "TestSupport/SyntheticBackup.h"

#include "BackupKit/BackupFileID.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TempDirectory.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace cobaltmere::testsupport {

namespace {

using messagesource::PropertyListValue;
using Dictionary = PropertyListValue::Dictionary;

// Serves both as the length of the repeating pattern and as the read buffer for files copied from
// disk. The streaming writer and File::plaintext must share it, or the bytes on disk would differ
// from those a test expects back.
constexpr std::size_t kPatternPiece = 1 << 20;
// Unix seconds shared by the times in each file record; the birth time is set 60 seconds earlier
// so that it precedes the modification.
constexpr std::int64_t kFileTime = 1717230000;

// Property list dates count seconds from 2001, so the Unix microsecond count is scaled down and
// shifted by the reference offset. isoDate adds the same offset back when the list is written as
// XML.
PropertyListValue dateValue(messagesource::Date date) {
    const double microseconds = static_cast<double>(date.time_since_epoch().count());
    return PropertyListValue::date(microseconds / 1e6 - static_cast<double>(messagesource::AppleDate::referenceOffset));
}

// An entry with a value replaces or adds its key, and an entry without one removes it. Removing a
// key that is absent does nothing, so a test may drop an optional key without checking whether it
// was set.
void apply(Dictionary& dictionary, const std::map<std::string, std::optional<PropertyListValue>>& overrides) {
    for (const auto& [key, value] : overrides) {
        if (value) {
            dictionary.insert_or_assign(key, *value);
        } else {
            dictionary.erase(key);
        }
    }
}

// Handles each character once, so an ampersand produced by the escaping is not escaped again:
// "a&lt;" becomes "a&amp;lt;". Quotes stay as they are, which is enough because the result is
// placed between tags and not inside an attribute.
std::string escapeXML(std::string_view text) {
    std::string escaped;
    for (const char character : text) {
        switch (character) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += character;
        }
    }
    return escaped;
}

// Packs three bytes into 24 bits and emits them as four 6-bit letters. Bytes past the end count as
// zero and their letters become "=": the single byte 0x4D gives "TQ==", and the two bytes 0x4D
// 0x61 give "TWE=". Empty input gives empty text.
std::string base64(const Bytes& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); index += 3) {
        const std::uint32_t group = (static_cast<std::uint32_t>(bytes[index]) << 16) |
                                    (index + 1 < bytes.size() ? static_cast<std::uint32_t>(bytes[index + 1]) << 8 : 0) |
                                    (index + 2 < bytes.size() ? static_cast<std::uint32_t>(bytes[index + 2]) : 0);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += index + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += index + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// The cast drops fractions of a second, since the format written here has none. The time is broken
// down as UTC to match the trailing "Z"; Unix time 1717236000, for example, comes out as
// "2024-06-01T10:00:00Z".
std::string isoDate(double secondsSince2001) {
    const std::time_t seconds =
        static_cast<std::time_t>(secondsSince2001) + messagesource::AppleDate::referenceOffset;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// Appends to the caller's string and calls itself for the members of arrays and dictionaries, so
// one buffer collects the whole tree. Each kind has its own accessor, which is dereferenced
// without a check because the switch has already settled the kind.
void writeXML(const PropertyListValue& value, std::string& out) {
    switch (value.kind()) {
    case PropertyListValue::Kind::boolean:
        out += *value.boolValue() ? "<true/>" : "<false/>";
        break;
    case PropertyListValue::Kind::integer:
        out += "<integer>" + std::to_string(*value.intValue()) + "</integer>";
        break;
    case PropertyListValue::Kind::real: {
        char buffer[64];
        // to_chars gives the shortest text that reads back as the same double and ignores the
        // locale, so the decimal separator is a point. It writes no terminating zero, hence the
        // string is cut at result.ptr.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *value.realValue());
        out += "<real>" + std::string(buffer, result.ptr) + "</real>";
        break;
    }
    case PropertyListValue::Kind::date:
        out += "<date>" + isoDate(*value.dateValue()) + "</date>";
        break;
    case PropertyListValue::Kind::data:
        out += "<data>" + base64(*value.dataValue()) + "</data>";
        break;
    case PropertyListValue::Kind::string:
        out += "<string>" + escapeXML(*value.stringValue()) + "</string>";
        break;
    case PropertyListValue::Kind::uid:
        out += "<dict><key>CF$UID</key><integer>" + std::to_string(*value.uidValue()) + "</integer></dict>";
        break;
    case PropertyListValue::Kind::array:
        out += "<array>";
        for (const PropertyListValue& member : *value.arrayValue()) writeXML(member, out);
        out += "</array>";
        break;
    case PropertyListValue::Kind::dictionary:
        out += "<dict>";
        for (const auto& [key, member] : *value.dictionaryValue()) {
            out += "<key>" + escapeXML(key) + "</key>";
            writeXML(member, out);
        }
        out += "</dict>";
        break;
    case PropertyListValue::Kind::null:
        // XML property lists cannot express null either, so it is written as an empty string and
        // reads back as a string.
        out += "<string></string>";
        break;
    }
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    // The view carries an explicit length, so zero bytes inside the data do not cut the file
    // short.
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes patternPiece(std::uint32_t seed) { return patternBytes(kPatternPiece, seed); }

// Pads to whole blocks with zeros, so the last byte is 0 and the padding cannot be valid.
Bytes invalidlyPadded(Bytes plaintext) {
    // At least one zero is added even when the length is already a multiple of 16: 5 bytes grow to
    // 16, and 16 bytes grow to 32. Without the extra block, aligned input would end in its own
    // last byte, which might happen to look like padding.
    plaintext.resize((plaintext.size() / 16 + 1) * 16, 0);
    return plaintext;
}

// The result refers into the fixture, so the keybag must outlive it. A class the keybag lacks
// throws, which stops a build whose protectionClass or manifestKeyClass has no key.
const Bytes& classKey(const KeybagFixture& fixture, std::uint32_t protectionClass) {
    for (const ClassKeyFixture& entry : fixture.classes) {
        if (entry.protectionClass == protectionClass) return entry.key;
    }
    throw std::runtime_error("the synthetic keybag has no class " + std::to_string(protectionClass));
}

// Default keys depend only on the file's place in the list, so they repeat from run to run but
// shift for later files when one is added before them. A test that needs a stable key sets
// file.key.
Bytes fileKeyOf(const SyntheticBackup::File& file, std::size_t position) {
    return file.key ? *file.key : patternBytes(32, 5000 + static_cast<std::uint32_t>(position));
}

// Builds the keyed archive stored in the row's file column. Objects that the record points to are
// added first, because the record holds their uids, and the record itself goes in last as the
// root.
Bytes recordArchive(const SyntheticBackup::File& file, const std::optional<Bytes>& wrappedKey) {
    KeyedArchiveWriter archive;
    const bool isDirectory = file.flags == 2;
    Dictionary fields{
        {"LastModified", PropertyListValue::integer(kFileTime)},
        {"LastStatusChange", PropertyListValue::integer(kFileTime)},
        {"Birth", PropertyListValue::integer(kFileTime - 60)},
        {"Flags", PropertyListValue::integer(0)},
        {"GroupID", PropertyListValue::integer(501)},
        {"UserID", PropertyListValue::integer(501)},
        {"InodeNumber", PropertyListValue::integer(123456)},
        {"Mode", PropertyListValue::integer(isDirectory ? 040755 : 0100644)},
        {"ProtectionClass", PropertyListValue::integer(file.protectionClass)},
        {"Size", PropertyListValue::integer(static_cast<std::int64_t>(
                     file.declaredSize.value_or(isDirectory ? 0 : file.plaintextSize())))},
        {"RelativePath", PropertyListValue::uid(archive.addString(file.relativePath))},
    };
    // Without a wrapped key the EncryptionKey field is left out altogether. The key bytes sit in a
    // separate data object, and the record holds only its uid.
    if (wrappedKey) {
        const auto keyObject = archive.addObject({"NSMutableData", "NSData", "NSObject"},
                                                 {{"NS.data", PropertyListValue::data(*wrappedKey)}});
        fields.emplace("EncryptionKey", PropertyListValue::uid(keyObject));
    }
    const auto root = archive.addObject({"MBFile", "NSObject"}, std::move(fields));
    return archive.finish(root);
}

// Writes one content file, encrypted when key is not null and plain otherwise. Files given by
// their contents are handled in memory; pattern files and files from disk take the streaming path
// below, whose memory use does not grow with their size.
void writeContent(const SyntheticBackup::File& file, const std::filesystem::path& path, const Bytes* key) {
    std::filesystem::create_directories(path.parent_path());
    if (!file.patternSize && !file.sourceFile) {
        const Bytes plaintext = file.plaintext();
        if (!key) {
            writeBytes(path, plaintext);
        } else if (file.invalidPadding) {
            // The padding is already in place here, so the blocks are encrypted as they stand;
            // encryptBackupFile gets the bare plaintext instead.
            writeBytes(path, encryptBlocks(invalidlyPadded(plaintext), *key));
        } else {
            writeBytes(path, encryptBackupFile(plaintext, *key));
        }
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::optional<std::ifstream> source;
    Bytes piece;
    // A source file wins over a pattern when both are set, the same precedence as in plaintext and
    // plaintextSize.
    if (file.sourceFile) {
        source.emplace(*file.sourceFile, std::ios::binary);
        if (!*source) throw std::runtime_error("cannot read " + file.sourceFile->string());
        piece.resize(kPatternPiece);
    } else {
        piece = patternPiece(file.patternSeed);
    }
    std::optional<BackupFileEncryptor> encryptor;
    if (key) encryptor.emplace(*key);
    Bytes ciphertext;
    // The size is taken once, before the loop. Each turn takes at most one piece: 2.5 MiB goes out
    // as 1, 1 and 0.5 MiB. The pattern buffer is not modified, so each turn starts again at its
    // first byte, just as File::plaintext repeats it.
    for (std::uint64_t left = file.plaintextSize(); left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        // A read that yields fewer than count bytes sets the stream's fail state, so a source that
        // shrank after it was measured throws here instead of leaving old buffer bytes in the
        // output.
        if (source && !source->read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(count))) {
            throw std::runtime_error("cannot read " + file.sourceFile->string());
        }
        const std::span<const std::uint8_t> plaintext(piece.data(), count);
        if (encryptor) {
            // The buffer is emptied but keeps its capacity, so each write carries only the output
            // of this call without allocating anew for each piece.
            ciphertext.clear();
            encryptor->update(plaintext, ciphertext);
            out.write(reinterpret_cast<const char*>(ciphertext.data()), static_cast<std::streamsize>(ciphertext.size()));
        } else {
            out.write(reinterpret_cast<const char*>(plaintext.data()), static_cast<std::streamsize>(count));
        }
        left -= count;
    }
    // Must come after the last update, since the end of the ciphertext is known only then. It also
    // runs for a file of size 0, where the loop did not run at all.
    if (encryptor) {
        ciphertext.clear();
        encryptor->finish(ciphertext);
        out.write(reinterpret_cast<const char*>(ciphertext.data()), static_cast<std::streamsize>(ciphertext.size()));
    }
    // The writes above are not checked one by one. A failed write leaves the stream in a fail
    // state, so this single test after flushing reports an error from any of them.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Gives the expected bytes for comparison and holds them all in memory, so it is costly for large
// files. What counts is whether patternSize is set, not its value: a pattern of size 0 gives no
// bytes and does not fall back to contents.
Bytes SyntheticBackup::File::plaintext() const {
    if (sourceFile) {
        const std::string text = readFile(*sourceFile);
        return Bytes(text.begin(), text.end());
    }
    if (!patternSize) return contents;
    const Bytes piece = patternPiece(patternSeed);
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(*patternSize));
    while (bytes.size() < *patternSize) {
        // The last piece is cut to what is still needed; 1.5 MiB takes 1,048,576 bytes and then
        // 524,288.
        const std::size_t count = std::min<std::size_t>(piece.size(), static_cast<std::size_t>(*patternSize) - bytes.size());
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return bytes;
}

// Must choose the source in the same order as plaintext, because the record's default size and the
// streaming loop rely on it. It produces no bytes; for a file on disk it asks for the size anew on
// each call.
std::uint64_t SyntheticBackup::File::plaintextSize() const {
    if (sourceFile) return std::filesystem::file_size(*sourceFile);
    return patternSize ? *patternSize : contents.size();
}

SyntheticBackup::File& SyntheticBackup::addFile(std::string domain, std::string relativePath, Bytes contents) {
    File file;
    file.domain = std::move(domain);
    file.relativePath = std::move(relativePath);
    file.contents = std::move(contents);
    // The container is a deque, whose elements stay in place when more are added at the end. With
    // a vector, the references handed out earlier would dangle as soon as it grew.
    return files_.emplace_back(std::move(file));
}

SyntheticBackup::File& SyntheticBackup::addFile(std::string domain, std::string relativePath, std::string_view text) {
    return addFile(std::move(domain), std::move(relativePath), Bytes(text.begin(), text.end()));
}

SyntheticBackup::File& SyntheticBackup::addPatternFile(std::string domain, std::string relativePath,
                                                       std::uint64_t size, std::uint32_t seed) {
    // The type is spelled out as Bytes{} because bare braces would fit both overloads of addFile.
    File& file = addFile(std::move(domain), std::move(relativePath), Bytes{});
    file.patternSize = size;
    file.patternSeed = seed;
    return file;
}

SyntheticBackup::File& SyntheticBackup::addFileFrom(std::string domain, std::string relativePath,
                                                     std::filesystem::path source) {
    File& file = addFile(std::move(domain), std::move(relativePath), Bytes{});
    file.sourceFile = std::move(source);
    return file;
}

SyntheticBackup::File& SyntheticBackup::addDirectory(std::string domain, std::string relativePath) {
    File& file = addFile(std::move(domain), std::move(relativePath), Bytes{});
    file.flags = 2;
    // build already skips content for anything whose flags are not 1. This second switch means
    // that a test which changes only the flags still gets a row without a content file.
    file.writeContent = false;
    return file;
}

SyntheticBackup& SyntheticBackup::encryptWith(std::string backupPassword) {
    // Only stores the password; the keys are made in build, so this may be called before or after
    // files are added.
    password = std::move(backupPassword);
    return *this;
}

// A fileID set by a test is used as it stands, without any check of its form, both in the manifest
// row and in the content path.
std::string SyntheticBackup::fileIDOf(const File& file) {
    return file.fileID ? *file.fileID : backupkit::BackupFileID(file.domain, file.relativePath).hex();
}

Bytes SyntheticBackup::propertyListBytes(const PropertyListValue& value, PlistFormat format) {
    if (format == PlistFormat::binary) {
        PropertyListWriter writer;
        return writer.finish(writer.add(value));
    }
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    writeXML(value, text);
    text += "\n</plist>\n";
    return Bytes(text.begin(), text.end());
}

std::filesystem::path SyntheticBackup::build(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    // An engaged keybag is what marks the backup as encrypted from here on; the rest of the method
    // tests it and not the password.
    const std::optional<KeybagFixture> keybag =
        password ? std::optional<KeybagFixture>(sampleKeybagFixture(*password)) : std::nullopt;

    Dictionary info{{"Unique Identifier", PropertyListValue::string(udid)},
                    {"Target Identifier", PropertyListValue::string(udid)},
                    {"Target Type", PropertyListValue::string("Device")},
                    {"iTunes Version", PropertyListValue::string("12.13")}};
    if (deviceName) info.emplace("Device Name", PropertyListValue::string(*deviceName));
    if (deviceName) info.emplace("Display Name", PropertyListValue::string(*deviceName));
    if (productType) info.emplace("Product Type", PropertyListValue::string(*productType));
    if (productVersion) info.emplace("Product Version", PropertyListValue::string(*productVersion));
    if (buildVersion) info.emplace("Build Version", PropertyListValue::string(*buildVersion));
    if (lastBackupDate) info.emplace("Last Backup Date", dateValue(*lastBackupDate));
    // Overrides come after the optional fields, so they have the last word: they can replace a
    // default, remove it, or add a key that the fields do not cover.
    apply(info, infoOverrides);
    writeBytes(folder / "Info.plist", propertyListBytes(PropertyListValue::dictionary(info), infoFormat));

    if (writeStatusPlist) {
        Dictionary status{{"BackupState", PropertyListValue::string("new")},
                          {"UUID", PropertyListValue::string("4A1B2C3D-0000-4000-8000-00000000CAFE")}};
        if (snapshotState) status.emplace("SnapshotState", PropertyListValue::string(*snapshotState));
        if (isFullBackup) status.emplace("IsFullBackup", PropertyListValue::boolean(*isFullBackup));
        if (statusDate) status.emplace("Date", dateValue(*statusDate));
        if (statusVersion) status.emplace("Version", PropertyListValue::string(*statusVersion));
        apply(status, statusOverrides);
        writeBytes(folder / "Status.plist", propertyListBytes(PropertyListValue::dictionary(status), statusFormat));
    }

    // The same key must be wrapped into the ManifestKey entry and used to encrypt the finished
    // database below, or a reader could not open the manifest.
    const Bytes manifestKey = patternBytes(32, 4242);
    Dictionary manifest{{"IsEncrypted", PropertyListValue::boolean(keybag.has_value())},
                        {"WasPasscodeSet", PropertyListValue::boolean(true)},
                        {"SystemDomainsVersion", PropertyListValue::string("24.0")}};
    if (manifestVersion) manifest.emplace("Version", *manifestVersion);
    if (lastBackupDate) manifest.emplace("Date", dateValue(*lastBackupDate));
    if (keybag) {
        manifest.emplace("BackupKeyBag", PropertyListValue::data(buildKeybag(*keybag)));
        if (writeManifestKey) {
            manifest.emplace("ManifestKey", PropertyListValue::data(wrappedKeyRecord(
                                                manifestKeyClass, manifestKey, classKey(*keybag, manifestKeyClass))));
        }
    }
    // Overrides change only what the property list says. Removing BackupKeyBag or setting
    // IsEncrypted to false leaves the database and content files encrypted, which is how a test
    // gets a list that contradicts its files.
    apply(manifest, manifestOverrides);
    writeBytes(folder / "Manifest.plist", propertyListBytes(PropertyListValue::dictionary(manifest), manifestFormat));

    // The length is given because the literal ends in a zero byte: four letters and two bytes make
    // 6, while a length found by searching for the terminator would be 5.
    if (writeManifestMbdb) writeFile(folder / "Manifest.mbdb", std::string_view("mbdb\x05\x00", 6));

    const std::filesystem::path databasePath = folder / "Manifest.db";
    // Removed before the early return, so a folder built again without a database does not keep
    // the old one. It also lets the CREATE TABLE statements below start from an empty file. The
    // early return skips the content files too.
    std::filesystem::remove(databasePath);
    if (!writeManifestDatabase) return folder;
    const std::filesystem::path plainDatabase =
        keybag ? folder / ".Manifest.db.building" : databasePath;
    {
        // SQLite needs a plain file to work on, so an encrypted backup is first built under a
        // temporary name. The enclosing block closes the connection before that file is read back
        // and encrypted.
        sqlitekit::Connection database(plainDatabase.string(),
                                       sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWriteCreate, false,
                                                              false, 5000));
        // A fixture needs no durability; syncing each statement only slows every test down.
        database.execute("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
        // The fileID is the primary key, so adding the same domain and path twice breaks the
        // constraint unless one of the two files sets its own fileID.
        database.execute(
            "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "CREATE INDEX FilesDomainIdx ON Files(domain);"
            "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
            "CREATE INDEX FilesFlagsIdx ON Files(flags);"
            "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
        // One transaction spares SQLite a commit per row. The content files are written inside it
        // as well but are not part of it, so those already on disk stay there if a later file
        // throws.
        database.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            auto insertFile =
                database.prepare("INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)");
            std::size_t position = 0;
            for (const File& file : files_) {
                const bool encrypted = keybag && file.flags == 1 && !file.withoutEncryptionKey;
                // The position advances for every file, encrypted or not, so switching encryption
                // off for one file leaves the default keys of the others unchanged.
                const Bytes key = fileKeyOf(file, position++);
                std::optional<Bytes> wrapped;
                if (encrypted) {
                    Bytes stored = wrappedKeyRecord(file.protectionClass, key, classKey(*keybag, file.protectionClass));
                    if (file.keyClass) {
                        const std::uint32_t keyClass = *file.keyClass;
                        // Overwrites the first four bytes with the class number, lowest byte
                        // first: 3 becomes 03 00 00 00, and 258 becomes 02 01 00 00. The wrapped
                        // key after them is untouched and still opens only with the key of
                        // protectionClass.
                        for (int index = 0; index < 4; ++index) stored[index] = static_cast<std::uint8_t>(keyClass >> (8 * index));
                    }
                    wrapped = std::move(stored);
                }
                // With hasRecord off, the wrapped key is stored nowhere, yet an encrypted backup
                // still encrypts the content.
                const std::optional<Bytes> record =
                    file.hasRecord ? std::optional<Bytes>(recordArchive(file, wrapped)) : std::nullopt;
                const std::string fileID = fileIDOf(file);
                insertFile.bind(fileID, file.domain, file.relativePath, static_cast<long long>(file.flags), record).run();
                // The row is already in place at this point, so switching writeContent off gives a
                // manifest entry whose content file is missing.
                if (file.flags == 1 && file.writeContent) {
                    // Content files are spread over subfolders named by the first two characters
                    // of the ID, so "ab12" lands in "ab/ab12".
                    const std::filesystem::path content = folder / fileID.substr(0, 2) / fileID;
                    writeContent(file, content, encrypted ? &key : nullptr);
                }
            }
        });
    }
    if (keybag) {
        const Bytes plaintext = [&] {
            const std::string text = readFile(plainDatabase);
            return Bytes(text.begin(), text.end());
        }();
        // The bytes are in memory by now; the temporary file goes so that the folder does not keep
        // a plain copy of the manifest next to the final one.
        std::filesystem::remove(plainDatabase);
        const bool encryptManifest = writeManifestKey;
        // Without a ManifestKey entry a reader would have no key for the database, so it is stored
        // plain, although the content files remain encrypted.
        if (!encryptManifest) {
            writeBytes(databasePath, plaintext);
        } else if (manifestDatabaseInvalidPadding) {
            writeBytes(databasePath, encryptBlocks(invalidlyPadded(plaintext), manifestKey));
        } else {
            writeBytes(databasePath, encryptBackupFile(plaintext, manifestKey));
        }
    }
    return folder;
}

}  // namespace cobaltmere::testsupport
