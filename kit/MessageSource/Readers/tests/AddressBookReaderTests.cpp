/*
 * Builds small address books in a temporary folder, opens them with AddressBookReader and compares
 * the contacts it lists or the error it throws. Each builder lives in an inner scope, so it is
 * destroyed before a reader opens the same file. The cases cover names, normalised values and
 * their order, a log beside the database, and missing tables or columns.
 */
#include "MessageSource/Readers/AddressBookReader.h"

#include "MessageSource/Readers/SMSDatabaseError.h"
#include "TestSupport/AddressBookBuilder.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

using testsupport::AddressBookBuilder;
using testsupport::FixtureJournal;
using testsupport::FixtureLayout;
using testsupport::TempDirectory;
using Kind = ContactNormalizer::Kind;

class AddressBookReaderTest : public ::testing::Test {
protected:
    TempDirectory folder;
    std::filesystem::path path = folder / "AddressBook.sqlitedb";
    // With "1" as the prefix, the ten digits of "4155550100" come out as "14155550100", while the
    // short "12345" stays as it is.
    const PhoneNumberNormalizer phones{"1"};
};

TEST_F(AddressBookReaderTest, ListsEveryValueOfNamedPeopleInPersonThenValueOrder) {
    {
        AddressBookBuilder builder(path);
        // Outer blanks are trimmed and the blank middle name adds no extra space, which gives "Ann
        // Lee".
        auto ann = builder.addPerson({{"First", "  Ann\t"}, {"Middle", "  "}, {"Last", "Lee"}});
        // The organization names the entry when there is no first or last name, and it wins over
        // the nickname.
        auto acme = builder.addPerson({{"Organization", " Acme "}, {"Nickname", "ignored"}});
        // An empty first name counts as none, so the nickname is used.
        auto bee = builder.addPerson({{"First", ""}, {"Nickname", "Bee"}});
        auto nobody = builder.addPerson({{"First", " "}});
        // Acme's value is inserted before Ann's, yet Ann is expected first, so the list cannot
        // simply follow insertion order.
        builder.addPhone(acme, "12345");
        builder.addEmail(ann, " Ann@Example.COM ");
        builder.addPhone(ann, "(415) 555-0100");
        builder.addPhone(bee, "Bank");                 // normalises to nothing
        builder.addPhone(bee, "mail@bee.example");     // a phone value with an at sign
        builder.addPhone(bee, nullptr);
        builder.addValue(bee, 5, "https://bee.example");  // neither phone nor e-mail
        builder.addPhone(nobody, "+14155550199");      // no name
        builder.addPhone(ann, "+1 415 555 0100");      // the same value again stays
    }
    AddressBookReader reader(path);
    const std::vector<AddressBookContact> expected = {
        {1, "Ann Lee", "ann@example.com", Kind::email},
        {1, "Ann Lee", "14155550100", Kind::phone},
        {1, "Ann Lee", "14155550100", Kind::phone},
        {2, "Acme", "12345", Kind::phone},
        {3, "Bee", "mail@bee.example", Kind::phone},
    };
    EXPECT_EQ(reader.contacts(phones), expected);
    EXPECT_EQ(reader.contacts(phones), expected) << "a second listing runs afresh";
    reader.close();
}

TEST_F(AddressBookReaderTest, RowsOnlyInTheLogAreListed) {
    {
        AddressBookBuilder builder(path, AddressBookBuilder::currentLayout(), FixtureJournal::writeAheadLog);
        // The checkpoint comes before the person is added, so that person's rows are left to the
        // log alone and are listed only if the reader folds it in.
        builder.checkpoint();
        builder.addPhone(builder.addPerson({{"First", "Ann"}}), "4155550100");
        builder.closeLeavingLog();
    }
    ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);
    AddressBookReader reader(path);
    EXPECT_EQ(reader.contacts(phones), (std::vector<AddressBookContact>{{1, "Ann", "14155550100", Kind::phone}}));
}

TEST_F(AddressBookReaderTest, EmptyLogIsLeftAlone) {
    {
        AddressBookBuilder builder(path);
        builder.addEmail(builder.addPerson({{"Last", "Lee"}}), "lee@example.com");
    }
    testsupport::writeFile(path.string() + "-wal", "");
    AddressBookReader reader(path);
    EXPECT_EQ(reader.contacts(phones).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
}

TEST_F(AddressBookReaderTest, MissingTableIsNamed) {
    const struct {
        const char* removed;
        const char* sentence;
    } cases[] = {
        {"ABPerson", "the Messages database has no ABPerson table"},
        {"ABMultiValue", "the Messages database has no ABMultiValue table"},
    };
    for (const auto& c : cases) {
        // Each case gets its own file, so the second layout is not built over the first.
        std::filesystem::path copy = folder / (std::string(c.removed) + ".sqlitedb");
        { AddressBookBuilder builder(copy, AddressBookBuilder::currentLayout().withoutTable(c.removed)); }
        try {
            AddressBookReader reader(copy);
            ADD_FAILURE() << "opened without " << c.removed;
        } catch (const SMSDatabaseError& error) {
            // Equality compares only kind and subject, which is why the sentence is checked
            // separately.
            EXPECT_EQ(error, SMSDatabaseError::missingTable(c.removed));
            EXPECT_EQ(std::string(error.what()), c.sentence);
        }
    }
}

TEST_F(AddressBookReaderTest, MissingNameColumnsReadAsNull) {
    {
        // The middle name is still passed to the builder although its column is gone; the contact
        // is expected as "Ann Lee".
        AddressBookBuilder builder(path, AddressBookBuilder::currentLayout().withoutColumn("ABPerson", "Middle"));
        builder.addPhone(builder.addPerson({{"First", "Ann"}, {"Middle", "dropped"}, {"Last", "Lee"}}), "4155550100");
    }
    AddressBookReader reader(path);
    EXPECT_EQ(reader.contacts(phones), (std::vector<AddressBookContact>{{1, "Ann Lee", "14155550100", Kind::phone}}));

    std::filesystem::path nameless = folder / "nameless.sqlitedb";
    {
        FixtureLayout layout = AddressBookBuilder::currentLayout();
        for (const char* column : {"First", "Middle", "Last", "Organization", "Nickname"}) {
            layout.withoutColumn("ABPerson", column);
        }
        AddressBookBuilder builder(nameless, layout);
        builder.addPhone(builder.addPerson({{"First", "Ann"}}), "4155550100");
    }
    AddressBookReader namelessReader(nameless);
    // With none of the five name columns the person has no name, so even a valid phone number
    // gives no contact and no error.
    EXPECT_TRUE(namelessReader.contacts(phones).empty());
}

}  // namespace
}  // namespace cobaltmere::messagesource
