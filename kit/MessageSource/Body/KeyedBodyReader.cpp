/*
 * Decodes a binary property list that holds a keyed archive into an AttributedString, or reports
 * it as damaged or as not text. readKeyedBody parses the bytes, resolves the archive's root and
 * looks at its class chain to choose how to read it. GraphReader then walks the object graph,
 * turning attribute values into ArchivedObject trees and the packed run data into runs over the
 * text. Its methods signal failure by throwing, and readKeyedBody turns those exceptions into
 * outcomes: a refused class gives a default outcome, while a contradictory graph gives damage with
 * a reason. One conversion budget is shared by the whole walk.
 */
#include "MessageSource/Body/KeyedBodyReader.h"

#include "MessageSource/PropertyList/KeyedArchive.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace cobaltmere::messagesource {

namespace {

// An object passes when any name in its class chain is listed, so a subclass such as
// NSMutableDictionary gets in through its NSDictionary ancestor. Adding a base class as broad as
// NSObject here would let nearly everything through.
constexpr std::array<std::string_view, 10> allowedClasses = {
    "NSAttributedString", "NSMutableAttributedString", "NSString", "NSDictionary", "NSArray",
    "NSNumber",           "NSData",                    "NSURL",    "NSDate",       "NSValue"};

// Bounds the recursion of GraphReader::object, which also ends the walk when an archive's objects
// refer to each other in a circle. Depth 32 is still accepted and depth 33 throws.
constexpr int maximumDepth = 32;

// The archive is well formed but holds something the allow-list refuses.
struct DisallowedClass {};

// The archive's object graph contradicts itself.
struct DamagedArchive {
    std::string reason;
};

// Keeps a reference to the archive, so the archive must outlive the reader.
class GraphReader {
public:
    // The budget counts conversions, not distinct objects: an object referenced from several
    // places is converted again each time. Eight visits per archived object leaves room for
    // ordinary sharing while stopping graphs that multiply through repeated references. With 50
    // objects the floor of 1000 applies; with 500 the budget is 4000.
    explicit GraphReader(const KeyedArchive& archive)
        : archive_(archive),
          budget_(std::max<std::int64_t>(1000, 8 * static_cast<std::int64_t>(archive.objects().size()))) {}

    // The archived class names of an object, most derived first; empty for a plain value.
    std::vector<std::string> classChain(const PropertyListValue& object) {
        const PropertyListValue::Dictionary* dictionary = object.dictionaryValue();
        if (dictionary == nullptr) return {};
        const auto classReference = dictionary->find("$class");
        if (classReference == dictionary->end()) throw DamagedArchive{"an archived object has no class"};
        const PropertyListValue classValue = archive_.resolve(classReference->second);
        const std::optional<std::string> name = archive_.className(*dictionary);
        if (!name) throw DamagedArchive{"an archived class has no name"};
        // The object's own class name comes first even when "$classes" repeats it. The duplicate
        // does no harm, because callers only search the chain or read its front. A missing
        // "$classes" list leaves just this one name.
        std::vector<std::string> chain{*name};
        if (const PropertyListValue::Dictionary* classDictionary = classValue.dictionaryValue()) {
            const auto classes = classDictionary->find("$classes");
            if (classes != classDictionary->end() && classes->second.arrayValue() != nullptr)
                for (const PropertyListValue& member : *classes->second.arrayValue())
                    if (const std::string* text = member.stringValue()) chain.push_back(*text);
        }
        return chain;
    }

    static bool contains(const std::vector<std::string>& chain, std::string_view name) {
        return std::find(chain.begin(), chain.end(), name) != chain.end();
    }

    // Throws unless at least one name in the chain is allowed. An empty chain, as classChain gives
    // for a plain value, is refused too.
    static void requireAllowed(const std::vector<std::string>& chain) {
        for (const std::string& name : chain)
            if (std::find(allowedClasses.begin(), allowedClasses.end(), name) != allowedClasses.end()) return;
        throw DisallowedClass{};
    }

    // Resolves a UID; UID 0 names the archiver's "$null" and stands for nil.
    std::optional<PropertyListValue> resolve(const PropertyListValue& value) {
        if (const std::optional<std::uint64_t> index = value.uidValue()) {
            PropertyListValue target = archive_.resolve(value);
            // Both conditions are needed: a "$null" string stored at another index, or written
            // inline, is ordinary text and must not turn into nil.
            if (*index == 0 && target.stringValue() != nullptr && *target.stringValue() == "$null") return std::nullopt;
            return target;
        }
        return value;
    }

    // A missing key and a key that refers to nil both come back as nothing, so callers can't tell
    // them apart.
    std::optional<PropertyListValue> field(const PropertyListValue::Dictionary& object, const std::string& key) {
        const auto found = object.find(key);
        if (found == object.end()) return std::nullopt;
        return resolve(found->second);
    }

    // Text of a plain string or of an archived NSString; nothing when the value is not one.
    std::optional<std::string> text(const PropertyListValue& value) {
        if (const std::string* plain = value.stringValue()) return *plain;
        const std::vector<std::string> chain = classChain(value);
        // Returning nothing here leaves the decision to the caller, whereas an NSString without
        // characters is damage and throws. From here on the value must be a dictionary, since
        // classChain gives names only for dictionaries; that makes the dereference below valid.
        if (!contains(chain, "NSString")) return std::nullopt;
        requireAllowed(chain);
        const std::optional<PropertyListValue> characters = field(*value.dictionaryValue(), "NS.string");
        if (!characters || characters->stringValue() == nullptr) throw DamagedArchive{"a string object holds no text"};
        return *characters->stringValue();
    }

    // Converts one value and, recursively, what it contains. Nil becomes an empty ArchivedObject.
    // Each call spends one unit of the budget, nil included; running out, like going too deep,
    // throws PropertyListError, which readKeyedBody reports as damage.
    ArchivedObject object(const PropertyListValue& raw, int depth) {
        if (depth > maximumDepth) throw PropertyListError("nesting too deep");
        if (--budget_ < 0) throw PropertyListError("too many objects");
        const std::optional<PropertyListValue> resolved = resolve(raw);
        if (!resolved) return ArchivedObject();
        const PropertyListValue& value = *resolved;
        switch (value.kind()) {
            case PropertyListValue::Kind::null: return ArchivedObject();
            case PropertyListValue::Kind::boolean: return ArchivedObject::boolean(*value.boolValue());
            case PropertyListValue::Kind::integer: return ArchivedObject::integer(*value.intValue());
            case PropertyListValue::Kind::real: return ArchivedObject::real(*value.realValue());
            case PropertyListValue::Kind::date: return ArchivedObject::date(*value.dateValue());
            case PropertyListValue::Kind::data: return ArchivedObject::data(*value.dataValue());
            case PropertyListValue::Kind::string: return ArchivedObject::string(*value.stringValue());
            // resolve follows a single reference, so a UID left at this point came from a chain of
            // references.
            case PropertyListValue::Kind::uid: throw DamagedArchive{"a reference points at another reference"};
            case PropertyListValue::Kind::array: throw DamagedArchive{"an archived object is a bare array"};
            case PropertyListValue::Kind::dictionary: break;
        }
        const PropertyListValue::Dictionary& fields = *value.dictionaryValue();
        const std::vector<std::string> chain = classChain(value);
        // A refused class anywhere among the attributes abandons the whole body, not just that
        // attribute, because the exception travels up to readKeyedBody.
        requireAllowed(chain);
        // A nested attributed string is kept only by its class name; its text and attributes
        // aren't read.
        if (contains(chain, "NSAttributedString")) return ArchivedObject::other(chain.front());
        if (contains(chain, "NSString")) return ArchivedObject::string(*text(value));
        if (contains(chain, "NSDictionary")) {
            const std::vector<PropertyListValue> keys = members(fields, "NS.keys");
            const std::vector<PropertyListValue> values = members(fields, "NS.objects");
            if (keys.size() != values.size()) throw DamagedArchive{"a dictionary has unequal keys and values"};
            ArchivedObject::Dictionary dictionary;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                ArchivedObject key = object(keys[i], depth + 1);
                ArchivedObject member = object(values[i], depth + 1);
                // Entries with non-string keys are dropped, but only after both halves were
                // converted, so they still use budget and can still throw. For a repeated key the
                // last value wins.
                if (key.kind() == ArchivedObject::Kind::string) dictionary.insert_or_assign(*key.text(), std::move(member));
            }
            return ArchivedObject::dictionary(std::move(dictionary));
        }
        if (contains(chain, "NSArray")) {
            ArchivedObject::Array array;
            // Nil members stay in the list as empty objects, so the positions of later members
            // don't shift.
            for (const PropertyListValue& member : members(fields, "NS.objects")) array.push_back(object(member, depth + 1));
            return ArchivedObject::array(std::move(array));
        }
        if (contains(chain, "NSData")) {
            const std::optional<PropertyListValue> bytes = field(fields, "NS.data");
            if (!bytes || bytes->dataValue() == nullptr) throw DamagedArchive{"a data object holds no bytes"};
            return ArchivedObject::data(*bytes->dataValue());
        }
        if (contains(chain, "NSURL")) {
            const std::optional<PropertyListValue> relative = field(fields, "NS.relative");
            const std::optional<std::string> address = relative ? text(*relative) : std::nullopt;
            if (!address) throw DamagedArchive{"an address holds no text"};
            const std::optional<PropertyListValue> base = field(fields, "NS.base");
            if (base) {
                ArchivedObject baseObject = object(*base, depth + 1);
                // The base counts only when it converts to a URL and the relative text has no
                // colon; otherwise the relative text stands alone.
                if (baseObject.kind() == ArchivedObject::Kind::url && address->find(':') == std::string::npos)
                    return ArchivedObject::url(*baseObject.text() + *address);
            }
            return ArchivedObject::url(*address);
        }
        if (contains(chain, "NSDate")) {
            const std::optional<PropertyListValue> time = field(fields, "NS.time");
            // The time may be stored as a real or as an integer; both end up as a double.
            if (time && time->realValue()) return ArchivedObject::date(*time->realValue());
            if (time && time->intValue()) return ArchivedObject::date(static_cast<double>(*time->intValue()));
            throw DamagedArchive{"a date holds no time"};
        }
        // Allowed classes without a conversion above, such as NSValue, keep only their most
        // derived class name.
        return ArchivedObject::other(chain.front());
    }

    // The returned members are still unresolved references, which object resolves one by one. A
    // missing list counts as empty, so a dictionary lacking both lists converts to an empty one.
    std::vector<PropertyListValue> members(const PropertyListValue::Dictionary& fields, const std::string& key) {
        const std::optional<PropertyListValue> list = field(fields, key);
        if (!list) return {};
        if (list->arrayValue() == nullptr) throw DamagedArchive{"a collection's members are not a list"};
        return *list->arrayValue();
    }

    // Accepts attributes in two shapes: one dictionary covering the whole text, or a list of sets
    // that the run data assigns to stretches of it. Text is mandatory; attributes are not.
    AttributedString attributedString(const PropertyListValue::Dictionary& fields) {
        const std::optional<PropertyListValue> characters = field(fields, "NSString");
        const std::optional<std::string> utf8 = characters ? text(*characters) : std::nullopt;
        if (!utf8) throw DamagedArchive{"the attributed string holds no text"};
        // Converted before the runs are read, because run lengths are measured against UTF-16 code
        // units rather than UTF-8 bytes.
        std::u16string units = toUTF16(*utf8);

        const std::optional<PropertyListValue> attributes = field(fields, "NSAttributes");
        // Empty text returns before its attributes are converted, so nothing in them can fail the
        // body.
        if (!attributes || units.empty()) return AttributedString(std::move(units));
        const ArchivedObject sets = object(*attributes, 1);
        if (const ArchivedObject::Dictionary* single = sets.dictionaryValue()) {
            if (single->empty()) return AttributedString(std::move(units));
            // Taken before the move below, which may leave units empty by the time the run is
            // built.
            const std::size_t length = units.size();
            return AttributedString(std::move(units),
                                    {{0, length, std::make_shared<const AttributedString::Attributes>(*single)}});
        }
        const ArchivedObject::Array* list = sets.arrayValue();
        if (list == nullptr) throw DamagedArchive{"the attributed string's attributes are neither a dictionary nor a list"};
        // Runs naming the same set share one attributes object instead of each holding a copy.
        std::vector<std::shared_ptr<const AttributedString::Attributes>> shared;
        for (const ArchivedObject& set : *list) {
            if (set.dictionaryValue() == nullptr) throw DamagedArchive{"an attribute set is not a dictionary"};
            shared.push_back(std::make_shared<const AttributedString::Attributes>(*set.dictionaryValue()));
        }

        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (length, set index)
        const std::optional<PropertyListValue> info = field(fields, "NSAttributeInfo");
        if (!info) {
            // Without run data there must be exactly one set, and it then covers the whole text.
            if (shared.size() != 1) throw DamagedArchive{"the attributed string has several attribute sets but no runs"};
            pairs.emplace_back(units.size(), 0);
        } else {
            pairs = runPairs(*info);
        }
        std::vector<AttributedString::Run> runs;
        std::size_t covered = 0;
        for (const auto& [length, index] : pairs) {
            if (index >= shared.size()) throw DamagedArchive{"an attribute run names a set that does not exist"};
            // covered never exceeds units.size(), so the subtraction can't wrap, while adding a
            // huge length to covered could. With 5 units and 3 covered, a length of 2 fits and 3
            // throws.
            if (length > units.size() - covered) throw DamagedArchive{"attribute runs pass the end of the text"};
            // Runs with no length or an empty set are left out, yet their length still moves the
            // position. For 10 units and pairs (4, 0) and (6, 1) with set 1 empty, only the run at
            // 0 with length 4 remains. Text beyond the last pair simply has no attributes.
            if (length > 0 && !shared[index]->empty())
                runs.push_back({covered, static_cast<std::size_t>(length), shared[index]});
            covered += static_cast<std::size_t>(length);
        }
        return AttributedString(std::move(units), std::move(runs));
    }

private:
    // NSAttributeInfo: pairs of variable-length unsigned numbers (seven bits a byte, low
    // bits first, the top bit set on every byte but the last): a run's length, then the
    // index of its attribute set.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runPairs(const PropertyListValue& info) {
        const PropertyListValue::Bytes* bytes = info.dataValue();
        // Declared outside the branch because bytes may point into it and is read until the end of
        // the loop.
        std::optional<PropertyListValue> inner;
        if (bytes == nullptr) {
            if (!contains(classChain(info), "NSData")) throw DamagedArchive{"the attribute runs are not data"};
            inner = field(*info.dictionaryValue(), "NS.data");
            if (!inner || inner->dataValue() == nullptr) throw DamagedArchive{"the attribute runs are not data"};
            bytes = inner->dataValue();
        }
        std::vector<std::uint64_t> numbers;
        std::size_t at = 0;
        while (at < bytes->size()) {
            std::uint64_t number = 0;
            int shift = 0;
            while (true) {
                if (at >= bytes->size()) throw DamagedArchive{"the attribute runs end inside a number"};
                const std::uint8_t byte = (*bytes)[at++];
                // Nine bytes, with shifts 0 to 56, fill 63 bits. A tenth would lose bits off the
                // top of the 64-bit number, so it is refused.
                if (shift > 56) throw DamagedArchive{"an attribute run number is too large"};
                number |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
                shift += 7;
                if ((byte & 0x80) == 0) break;
            }
            // The bytes 05 00 AC 02 01 give 5, 0, 300 and 1, where 300 is 0x2C plus 2 shifted left
            // by 7. They pair up as (5, 0) and (300, 1).
            numbers.push_back(number);
        }
        if (numbers.size() % 2 != 0) throw DamagedArchive{"the attribute runs end inside a run"};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (std::size_t i = 0; i < numbers.size(); i += 2) pairs.emplace_back(numbers[i], numbers[i + 1]);
        return pairs;
    }

    const KeyedArchive& archive_;
    // Conversions left for this reader; it only goes down.
    std::int64_t budget_;
};

}  // namespace

// PropertyListError, DamagedArchive and DisallowedClass are all turned into outcomes here. A
// default outcome means the data was readable but isn't text this reader accepts.
KeyedBodyOutcome readKeyedBody(std::span<const std::uint8_t> data) {
    KeyedBodyOutcome outcome;
    PropertyListValue root;
    // Parsed apart from the rest because every PropertyListError at this stage is damage, while
    // later ones may also mean that the list is no keyed archive.
    try {
        root = BinaryPropertyList(data).root();
    } catch (const PropertyListError& error) {
        outcome.kind = KeyedBodyOutcome::Kind::damaged;
        outcome.reason = error.what();
        return outcome;
    }
    try {
        const KeyedArchive archive(root);
        GraphReader reader(archive);
        std::optional<PropertyListValue> top;
        try {
            top = reader.resolve(archive.rootObject());
        } catch (const PropertyListError& error) {
            if (archive.top().find("root") == archive.top().end()) return outcome;  // no root object: not text
            // Passes the error to the handlers of the outer try, since a root entry that exists
            // but can't be resolved is not the same as having none.
            throw;
        }
        if (!top) return outcome;
        if (const std::string* plain = top->stringValue()) {
            outcome.kind = KeyedBodyOutcome::Kind::text;
            outcome.text = AttributedString(toUTF16(*plain));
            return outcome;
        }
        const std::vector<std::string> chain = reader.classChain(*top);
        // Roots of other classes, and plain values such as numbers, whose chain is empty, match
        // neither branch and return the default outcome.
        if (GraphReader::contains(chain, "NSAttributedString")) {
            GraphReader::requireAllowed(chain);
            outcome.text = reader.attributedString(*top->dictionaryValue());
            outcome.kind = KeyedBodyOutcome::Kind::text;
        } else if (GraphReader::contains(chain, "NSString")) {
            outcome.text = AttributedString(toUTF16(*reader.text(*top)));
            outcome.kind = KeyedBodyOutcome::Kind::text;
        }
        return outcome;
    } catch (const DisallowedClass&) {
        return KeyedBodyOutcome{};
    } catch (const DamagedArchive& damage) {
        outcome.kind = KeyedBodyOutcome::Kind::damaged;
        outcome.reason = damage.reason;
        return outcome;
    } catch (const PropertyListError& error) {
        // A root that is not a keyed archive at all is well formed; anything else is damage.
        if (error.reason() == "keyed archive root is not a dictionary" || error.reason() == "not a keyed archive")
            return KeyedBodyOutcome{};
        // The test above compares exact reason texts, so rewording either one where it is thrown
        // would send that case here and report it as damage.
        outcome.kind = KeyedBodyOutcome::Kind::damaged;
        outcome.reason = error.what();
        return outcome;
    }
}

}  // namespace cobaltmere::messagesource
