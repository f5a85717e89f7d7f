/*
 * Checks the matching form of contact values, the kind chosen for them and the words kinds are
 * stored under. The normalising cases build their normaliser with an explicit country code, so
 * their expected texts do not depend on the machine. Only the last test reads the default locale,
 * and it needs a region whose country code is 1.
 */
#include "MessageSource/Contacts/ContactNormalizer.h"

#include "MessageSource/Identifiers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cobaltmere::messagesource {
namespace {

// Covers both paths of normalize. Values the phone normaliser accepts come out with the country
// code, and those it refuses keep just their digits, so "Bank" and the empty text share one
// matching form.
TEST(ContactNormalizer, MatchingFormUnderNorthAmericanNumbering) {
    const PhoneNumberNormalizer phones("1");
    const struct {
        const char* value;
        const char* normalized;
    } cases[] = {
        {"(415) 555-0100", "14155550100"},
        {"+1 415 555 0100", "14155550100"},
        {"tel:+1-415-555-0100", "14155550100"},
        {"  Ann.Lee@Example.COM \n", "ann.lee@example.com"},
        {"ÉMILE@exemple.fr", "émile@exemple.fr"},
        {"not an@address", "not an@address"},  // an at sign: kept as written, only lowercased
        {"12345", "12345"},                    // a short code keeps its digits
        {"555-0100", "5550100"},               // no area code: its digits
        {"Bank 24", "24"},                     // a sender name: its digits
        {"Bank", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ContactNormalizer::normalize(c.value, phones), c.normalized) << c.value;
}

TEST(ContactNormalizer, OnlyValuesOfOneNormaliserCompare) {
    EXPECT_EQ(ContactNormalizer::normalize("4155550100", PhoneNumberNormalizer("1")), "14155550100");
    // The same ten digits gain 44 here and 1 above, so identical input gives two forms that do not
    // match.
    EXPECT_EQ(ContactNormalizer::normalize("4155550100", PhoneNumberNormalizer("44")), "444155550100");
    // The national leading 0 gives way to the country code: 020 7946 0000 becomes 442079460000.
    EXPECT_EQ(ContactNormalizer::normalize("020 7946 0000", PhoneNumberNormalizer("44")), "442079460000");
}

// A lone at sign is enough for email; without one, even the empty text counts as a phone.
TEST(ContactNormalizer, KindFollowsTheAtSign) {
    EXPECT_EQ(ContactNormalizer::kind("x@y"), ContactNormalizer::Kind::email);
    EXPECT_EQ(ContactNormalizer::kind("@"), ContactNormalizer::Kind::email);
    EXPECT_EQ(ContactNormalizer::kind("+14155550100"), ContactNormalizer::Kind::phone);
    EXPECT_EQ(ContactNormalizer::kind(""), ContactNormalizer::Kind::phone);
}

TEST(ContactNormalizer, KindWordsAndJSON) {
    for (auto kind : {ContactNormalizer::Kind::phone, ContactNormalizer::Kind::email}) {
        EXPECT_EQ(ContactNormalizer::kindFromText(ContactNormalizer::toText(kind)), kind);
        nlohmann::json json = kind;
        EXPECT_EQ(json.get<ContactNormalizer::Kind>(), kind);
    }
    EXPECT_EQ(nlohmann::json(ContactNormalizer::Kind::email).dump(), "\"email\"");
    // Words match exactly, so a capital or a hyphen makes one unknown.
    EXPECT_EQ(ContactNormalizer::kindFromText("Email"), std::nullopt);
    EXPECT_EQ(ContactNormalizer::kindFromText("e-mail"), std::nullopt);
    // The JSON is a proper string, so the error comes from the unknown word and not from
    // nlohmann's type check.
    EXPECT_THROW(nlohmann::json("fax").get<ContactNormalizer::Kind>(), DataCorruptedError);
}

// localPhones keeps the normaliser of its first call in the process, so the locale must be in
// place before anything calls it.
TEST(ContactNormalizer, LocalPhonesFollowTheLocaleRegion) {
    // Tests run with LANG=en_US.UTF-8.
    EXPECT_EQ(ContactNormalizer::localPhones().defaultCountryCode(), "1");
    // A national number reads as one of the locale's region.
    EXPECT_EQ(ContactNormalizer::localPhones().e164("(415) 555-0100"), "+14155550100");
}

}  // namespace
}  // namespace cobaltmere::messagesource
