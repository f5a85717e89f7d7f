#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::testsupport {

// Writes typedstream archives (the legacy archiver's little-endian format: 04 0B "streamtyped",
// then the writer's system version) from the format alone. Low-level calls write the format's
// pieces (numbers, shared strings, C strings, objects with their class chains, references) so
// tests can build any shape, damaged ones included; high-level calls write the objects that
// message bodies hold. The writer keeps the format's two tables (shared strings, and the
// numbered objects, classes and C strings) so repeats become references, as the archiver
// writes them.
class TypedstreamWriter {
public:
    // One attribute of a run: a key and a string or number value.
    struct Attribute {
        std::string key;
        std::optional<std::string> text;
        std::int64_t number = 0;

        static Attribute string(std::string key, std::string value) { return {std::move(key), std::move(value), 0}; }
        static Attribute integer(std::string key, std::int64_t value) { return {std::move(key), std::nullopt, value}; }
    };
    using Attributes = std::vector<Attribute>;

    // A class as written in a chain: its name and version.
    struct ArchivedClass {
        std::string name;
        std::int64_t version = 0;
    };

    // Writes the header.
    TypedstreamWriter();

    // Pieces of the format.
    void byte(std::uint8_t value);
    void integer(std::int64_t value);
    void real(double value, bool single);
    void sharedString(const std::optional<std::string>& text);
    void cString(const std::string& text);
    // A fresh object and its class chain (most derived first); each class already written
    // becomes a reference, which ends the chain. Follow with groups, then `endObject()`.
    void beginObject(const std::vector<ArchivedClass>& classChain);
    void endObject();
    void reference(std::size_t index);
    // The number the next fresh object, class or C string will get.
    std::size_t nextIndex() const { return nextIndex_; }

    // Objects as message bodies hold them, each preceded by the "@" type.
    void string(const std::string& utf8, bool isMutable = false);
    void number(std::int64_t value, char typeCode = 'i');
    void dictionary(const Attributes& attributes);
    // `runs` are (UTF-16 length, index into `sets`); a set is written the first time a run
    // uses it, as the archiver does, and later runs name it by its number. `isMutable` writes
    // the mutable classes for the string and its characters.
    void attributedString(const std::string& utf8, const std::vector<std::pair<std::uint64_t, std::size_t>>& runs,
                          const std::vector<Attributes>& sets, bool isMutable = false);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::string> strings_;
    std::map<std::string, std::size_t> classes_;
    std::map<std::string, std::size_t> cStrings_;
    std::size_t nextIndex_ = 0;
};

// A whole archive holding one attributed string, the common shape of a message body.
std::vector<std::uint8_t> typedstreamBody(const std::string& utf8,
                                          const std::vector<std::pair<std::uint64_t, std::size_t>>& runs,
                                          const std::vector<TypedstreamWriter::Attributes>& sets);

}  // namespace cobaltmere::testsupport
