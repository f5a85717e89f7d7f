/*
 * Feeds byte sequences assembled tag by tag to the Keybag parser and checks what it reads or the
 * exact error it raises. The input is a run of records, each a four-byte tag, a four-byte length
 * and the value. The first UUID belongs to the keybag itself, and each later one opens a class
 * record that takes the class tags after it. Refusals are table rows run through one parameterised
 * test. Since parsing stops at the first defect, rows with two defects also fix the order of the
 * checks.
 */
#include "BackupKit/Keybag.h"

#include "BackupKit/BackupKitError.h"
#include "TestSupport/BackupCrypto.h"

#include <gtest/gtest.h>

#include <functional>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::KeybagWriter;
using testsupport::patternBytes;

// The smallest keybag the parser accepts.
KeybagWriter minimal() {
    // SALT and ITER are the two tags a keybag cannot do without. Tests append to this writer, so a
    // refusal comes from what they added; a further SALT counts as a repeat.
    KeybagWriter writer;
    writer.bytes("SALT", patternBytes(20, 1)).number("ITER", 10);
    return writer;
}

Keybag parse(const Bytes& bytes) { return Keybag(bytes); }

TEST(Keybag, ReadsHeaderAndClassRecordsInFileOrder) {
    // The first UUID and WRAP describe the keybag. The second UUID (0x11) opens the first record,
    // so the CLAS, WRAP, KTYP and WPKY after it go there, and the third UUID (0x12) opens the
    // second record.
    KeybagWriter writer;
    writer.number("VERS", 3)
        .number("TYPE", 1)
        .bytes("UUID", Bytes(16, 0xAA))
        .bytes("HMCK", Bytes(40, 0xBB))
        .number("WRAP", 0)
        .bytes("SALT", Bytes(20, 0x01))
        .number("ITER", 10000)
        .number("DPWT", 1)
        .number("DPIC", 10000000)
        .bytes("DPSL", Bytes(20, 0x02))
        .bytes("UUID", Bytes(16, 0x11))
        .number("CLAS", 1)
        .number("WRAP", 3)
        .number("KTYP", 0)
        .bytes("WPKY", Bytes(40, 0x21))
        .bytes("UUID", Bytes(16, 0x12))
        .number("CLAS", 2)
        .number("WRAP", 2)
        .bytes("WPKY", Bytes(40, 0x22))
        .bytes("WPKY", Bytes(40, 0x23))
        .bytes("PBKY", Bytes(32, 0x24))
        .bytes("XTRA", Bytes(3, 0x25));
    const Keybag keybag = parse(writer.data());

    EXPECT_EQ(keybag.version(), 3u);
    EXPECT_EQ(keybag.type(), 1u);
    EXPECT_EQ(keybag.uuid(), Bytes(16, 0xAA));
    EXPECT_EQ(keybag.hmck(), Bytes(40, 0xBB));
    EXPECT_EQ(keybag.wrap(), 0u);
    EXPECT_EQ(keybag.salt(), Bytes(20, 0x01));
    EXPECT_EQ(keybag.iterations(), 10000u);
    EXPECT_EQ(keybag.dataProtectionWrapType(), 1u);
    EXPECT_EQ(keybag.dataProtectionIterations(), 10000000u);
    EXPECT_EQ(keybag.dataProtectionSalt(), Bytes(20, 0x02));
    // Two-stage derivation is reported when DPIC and DPSL are present; the next test has neither
    // and gets false.
    EXPECT_TRUE(keybag.usesTwoStageDerivation());

    using Record = Keybag::ClassKeyRecord;
    ASSERT_EQ(keybag.classKeys().size(), 2u);
    // Tags that a record lacks stay empty: this one has no PBKY, the next no KTYP.
    EXPECT_EQ(keybag.classKeys()[0], (Record{Bytes(16, 0x11), 1, 3, 0u, Bytes(40, 0x21), std::nullopt}));
    // A repeated WPKY in one record replaces the earlier one; an unknown tag after the records
    // is a header tag and changes nothing.
    EXPECT_EQ(keybag.classKeys()[1], (Record{Bytes(16, 0x12), 2, 2, std::nullopt, Bytes(40, 0x23), Bytes(32, 0x24)}));
    EXPECT_TRUE(keybag.classKeys()[1].isWrappedWithPasscode());
}

TEST(Keybag, WrapAfterTheFirstClassUUIDBelongsToThatRecord) {
    KeybagWriter writer = minimal();
    // UUID 0xAA is taken as the keybag's own and 0x11 opens a record, so WRAP 1 lands in that
    // record and the header has none. Within a record, WRAP may come before CLAS.
    writer.bytes("UUID", Bytes(16, 0xAA)).bytes("UUID", Bytes(16, 0x11)).number("WRAP", 1).number("CLAS", 4);
    const Keybag keybag = parse(writer.data());
    EXPECT_FALSE(keybag.wrap().has_value());
    ASSERT_EQ(keybag.classKeys().size(), 1u);
    EXPECT_EQ(keybag.classKeys()[0].wrap, 1u);
    EXPECT_FALSE(keybag.classKeys()[0].isWrappedWithPasscode());
    EXPECT_FALSE(keybag.usesTwoStageDerivation());
}

TEST(Keybag, AcceptsIterationCountsAtTheirBounds) {
    // Both ends are inclusive: 1 and 1000000 pass for ITER, while the refusal rows reject 0 and
    // 1000001. DPIC has its own ceiling, with 20000000 accepted and 20000001 refused.
    for (std::uint32_t iterations : {1u, 1000000u}) {
        KeybagWriter writer;
        writer.bytes("SALT", Bytes(4, 1)).number("ITER", iterations);
        EXPECT_EQ(parse(writer.data()).iterations(), iterations);
    }
    KeybagWriter writer = minimal();
    writer.number("DPIC", 20000000).bytes("DPSL", Bytes(4, 1));
    EXPECT_EQ(parse(writer.data()).dataProtectionIterations(), 20000000u);
}

TEST(Keybag, ParsesTheKeybagThatTestsBuildFromKnownKeys) {
    const Keybag keybag = parse(testsupport::buildKeybag(testsupport::sampleKeybagFixture("pw")));
    ASSERT_EQ(keybag.classKeys().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(keybag.classKeys()[i].protectionClass, i + 1);
}

struct RefusalCase {
    const char* name;
    // Called inside the test body, so the bytes are built there and not when the rows are listed.
    std::function<Bytes()> bytes;
    BackupKitError expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class KeybagRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(KeybagRefusal, FailsAtTheFirstDefectWithItsOwnText) {
    // The error objects are compared, not their text, which is printed just for diagnosis. A
    // successful parse reaches FAIL, and another exception type escapes the handler and fails the
    // test.
    try {
        Keybag keybag(GetParam().bytes());
        FAIL() << "parsed";
    } catch (const BackupKitError& error) {
        EXPECT_EQ(error, GetParam().expected) << error.what();
    }
}

Bytes header(std::function<void(KeybagWriter&)> add) {
    // Starts from nothing, for rows that need SALT or ITER missing or damaged. Where a row opens
    // with ITER, that record fills 12 bytes (tag 4, length 4, number 4), which is why the bad
    // record after it is reported at offset 12.
    KeybagWriter writer;
    add(writer);
    return writer.data();
}

BackupKitError malformed(const char* text) { return BackupKitError::keybagMalformed(text); }

// An empty SALT and a CLAS of 0 count as missing. Empty input lacks both required tags and is
// reported for SALT, so that one is checked before ITER. A second WRAP before any record is taken
// for a class tag, not a repeated header tag, hence its message. Unknown tags follow the header
// rule and may not repeat. Five stray bytes are too few for the eight bytes of tag and length. Row
// names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Keybag, KeybagRefusal,
    testing::Values(
        RefusalCase{"Empty", [] { return Bytes(); }, malformed("no SALT")},
        RefusalCase{"StrayBytes", [] { return minimal().raw(Bytes(5, 0x41)).data(); },
                    malformed("5 stray bytes after the last record")},
        RefusalCase{"NonASCIITag",
                    [] { return header([](KeybagWriter& w) { w.number("ITER", 1).raw(Bytes{'S', 0, 'L', 'T', 0, 0, 0, 0}); }); },
                    malformed("record at offset 12 has a non-ASCII tag")},
        RefusalCase{"RunsPastTheEnd",
                    [] { return header([](KeybagWriter& w) { w.number("ITER", 1).raw(Bytes{'S', 'A', 'L', 'T', 0, 1, 0, 0, 1, 2}); }); },
                    malformed("SALT at offset 12 runs past the end")},
        RefusalCase{"ClassTagBeforeAnyRecord",
                    [] { return minimal().bytes("UUID", Bytes(16, 1)).number("CLAS", 1).data(); },
                    malformed("CLAS appears before any class record")},
        RefusalCase{"SecondWrapBeforeAnyRecord",
                    [] { return minimal().number("WRAP", 0).number("WRAP", 1).data(); },
                    malformed("WRAP appears before any class record")},
        RefusalCase{"HeaderTagTwice", [] { return minimal().bytes("SALT", Bytes(4, 1)).data(); },
                    malformed("SALT appears twice")},
        RefusalCase{"UnknownTagTwice", [] { return minimal().bytes("Q1?z", {}).bytes("Q1?z", {}).data(); },
                    malformed("Q1?z appears twice")},
        RefusalCase{"ShortNumber",
                    [] { return header([](KeybagWriter& w) { w.bytes("SALT", Bytes(4, 1)).bytes("ITER", Bytes(2, 1)); }); },
                    malformed("ITER is 2 bytes, expected 4")},
        RefusalCase{"NoSalt", [] { return header([](KeybagWriter& w) { w.number("ITER", 1); }); }, malformed("no SALT")},
        RefusalCase{"EmptySalt", [] { return header([](KeybagWriter& w) { w.bytes("SALT", {}).number("ITER", 1); }); },
                    malformed("no SALT")},
        RefusalCase{"NoIter", [] { return header([](KeybagWriter& w) { w.bytes("SALT", Bytes(4, 1)); }); },
                    malformed("no ITER")},
        RefusalCase{"IterZero", [] { return header([](KeybagWriter& w) { w.bytes("SALT", Bytes(4, 1)).number("ITER", 0); }); },
                    BackupKitError::keybagIterationCountOutOfRange("ITER", 0)},
        RefusalCase{"IterAboveMaximum",
                    [] { return header([](KeybagWriter& w) { w.bytes("SALT", Bytes(4, 1)).number("ITER", 1000001); }); },
                    BackupKitError::keybagIterationCountOutOfRange("ITER", 1000001)},
        RefusalCase{"SaltWithoutCount", [] { return minimal().bytes("DPSL", Bytes(4, 1)).data(); },
                    malformed("DPIC and DPSL must appear together")},
        RefusalCase{"CountWithoutSalt", [] { return minimal().number("DPIC", 5).data(); },
                    malformed("DPIC and DPSL must appear together")},
        // The range is tested before the salt's emptiness.
        RefusalCase{"DataProtectionCountZero", [] { return minimal().number("DPIC", 0).bytes("DPSL", {}).data(); },
                    BackupKitError::keybagIterationCountOutOfRange("DPIC", 0)},
        RefusalCase{"DataProtectionCountAboveMaximum",
                    [] { return minimal().number("DPIC", 20000001).bytes("DPSL", Bytes(4, 1)).data(); },
                    BackupKitError::keybagIterationCountOutOfRange("DPIC", 20000001)},
        RefusalCase{"EmptyDataProtectionSalt", [] { return minimal().number("DPIC", 5).bytes("DPSL", {}).data(); },
                    malformed("empty DPSL")},
        RefusalCase{"RecordWithoutClass",
                    [] { return minimal().bytes("UUID", Bytes(16, 0)).bytes("UUID", Bytes(16, 1)).number("WRAP", 2).data(); },
                    malformed("a class record has no CLAS")},
        RefusalCase{"RecordWithClassZero",
                    [] { return minimal().bytes("UUID", Bytes(16, 0)).bytes("UUID", Bytes(16, 1)).number("CLAS", 0).data(); },
                    malformed("a class record has no CLAS")},
        RefusalCase{"ClassTwice",
                    [] {
                        // Two records need three UUIDs, since the first is the keybag's own. Both
                        // records say class 3, and the clash is reported with that number.
                        return minimal()
                            .bytes("UUID", Bytes(16, 0))
                            .bytes("UUID", Bytes(16, 1))
                            .number("CLAS", 3)
                            .bytes("UUID", Bytes(16, 2))
                            .number("CLAS", 3)
                            .data();
                    },
                    malformed("protection class 3 appears twice")},
        RefusalCase{"ShortVersion", [] { return minimal().bytes("VERS", Bytes(3, 0)).data(); },
                    malformed("VERS is 3 bytes, expected 4")},
        // Version, type and wrap type are read last, after the class records are checked.
        RefusalCase{"ClassChecksComeBeforeVersion",
                    [] {
                        // Two defects are present: VERS has 3 bytes, and the record opened by the
                        // second UUID has no CLAS. ShortVersion shows the same VERS failing by
                        // itself, so this row turns on order alone.
                        return minimal()
                            .bytes("VERS", Bytes(3, 0))
                            .bytes("UUID", Bytes(16, 0))
                            .bytes("UUID", Bytes(16, 1))
                            .data();
                    },
                    malformed("a class record has no CLAS")}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cobaltmere::backupkit
