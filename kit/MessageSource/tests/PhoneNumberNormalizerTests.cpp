/*
 * Checks how a stored address becomes a phone number, an email or a skip with a reason, depending
 * on the default calling code. Most of this is table-driven: the INSTANTIATE_TEST_SUITE_P groups
 * feed IdentityCase values to one parameterised test, which builds a fresh normalizer for each
 * address. The remaining tests cover where the default code comes from, the calling code table
 * behind it, the spellings produced for searching, and the equality and hashing of HandleIdentity.
 */
#include "MessageSource/PhoneNumberNormalizer.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace cobaltmere::messagesource {
namespace {

using Reason = HandleIdentity::SkipReason;

HandleIdentity phone(const char* e164) { return HandleIdentity::phone(e164); }
HandleIdentity email(const char* address) { return HandleIdentity::email(address); }
HandleIdentity skipped(Reason reason) { return HandleIdentity::skipped(reason); }

// The default code is part of each case because the same digits can mean different things under
// another code: "0112345678" is a national number under 33 but would start an international prefix
// under 1.
struct IdentityCase {
    const char* defaultCode;
    const char* address;
    HandleIdentity expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// IdentityCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const IdentityCase& c, std::ostream* out) { *out << "code " << c.defaultCode << ": \"" << c.address << "\""; }

class PhoneIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(PhoneIdentity, ClassifiesTheAddress) {
    const IdentityCase& c = GetParam();
    // Comparing descriptions first gives a readable failure. The second comparison is still needed
    // because equality also covers the kind of identity, which printed text need not show.
    EXPECT_EQ(PhoneNumberNormalizer(c.defaultCode).identity(c.address).description(), c.expected.description());
    EXPECT_EQ(PhoneNumberNormalizer(c.defaultCode).identity(c.address), c.expected);
}

// Prefixes are removed in one pass in the order tel, sms, mailto, imessage, ignoring case. So
// "tel:sms:4155552671" loses both, but "sms:tel:4155552671" loses only "sms:", and the letters
// left in "tel:" make it an alphanumeric sender. An address with nothing left after trimming is
// unparseable.
INSTANTIATE_TEST_SUITE_P(EmptyAndURIForms, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "", skipped(Reason::unparseable)},
    IdentityCase{"1", "   \t\n", skipped(Reason::unparseable)},
    IdentityCase{"1", "tel:", skipped(Reason::unparseable)},
    IdentityCase{"1", " tel: ", skipped(Reason::unparseable)},
    IdentityCase{"1", "tel:+1 (415) 555-2671", phone("+14155552671")},
    IdentityCase{"1", "TEL:4155552671", phone("+14155552671")},
    IdentityCase{"1", "tel:sms:4155552671", phone("+14155552671")},
    IdentityCase{"1", "sms:tel:4155552671", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "MailTo:Someone@Example.COM", email("someone@example.com")},
    IdentityCase{"1", "imessage:a@b.co", email("a@b.co")},
    IdentityCase{"1", "tel:sms:mailto:imessage:a@b.co", email("a@b.co")}));

INSTANTIATE_TEST_SUITE_P(EmailAddresses, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "  Jane.Doe@Example.org \n", email("jane.doe@example.org")},
    IdentityCase{"1", "\xC3\x89MILE@EXAMPLE.FR", email("\xC3\xA9mile@example.fr")},
    IdentityCase{"1", "a@b@c.com", skipped(Reason::unparseable)},
    IdentityCase{"1", "@example.com", skipped(Reason::unparseable)},
    IdentityCase{"1", "a@localhost", skipped(Reason::unparseable)},
    IdentityCase{"1", "a@.example.com", skipped(Reason::unparseable)},
    IdentityCase{"1", "a@example.com.", skipped(Reason::unparseable)},
    IdentityCase{"1", "a@", skipped(Reason::unparseable)},
    IdentityCase{"1", "a b@example.com", skipped(Reason::unparseable)},
    IdentityCase{"1", "a\xC2\xA0" "b@example.com", skipped(Reason::unparseable)},
    IdentityCase{"1", "+1 415 555 2671@example.com", skipped(Reason::unparseable)}));

// Under code 1, ten digits need an area code that starts with 2 to 9, and eleven digits must start
// with 1 followed by such a number. Seven digits get their own reason, missingAreaCode. The prefix
// 011 is tested before these rules and leaves an international number of 7 to 15 digits:
// "0111234567" has ten digits but becomes +1234567, while "011234567" leaves only six and is
// refused. The ten-digit rule isn't applied to what follows 011.
INSTANTIATE_TEST_SUITE_P(NorthAmerica, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "4155552671", phone("+14155552671")},
    IdentityCase{"1", "(415) 555-2671", phone("+14155552671")},
    IdentityCase{"1", "0155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "1155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "14155552671", phone("+14155552671")},
    IdentityCase{"1", "1-415-555-2671", phone("+14155552671")},
    IdentityCase{"1", "24155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "10155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "11155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "555-2671", skipped(Reason::missingAreaCode)},
    IdentityCase{"1", "55552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "415555267100", skipped(Reason::unparseable)},
    IdentityCase{"1", "01144207946095", phone("+44207946095")},
    IdentityCase{"1", "011 1 555 123 45", phone("+155512345")},
    IdentityCase{"1", "0111234567", phone("+1234567")},
    IdentityCase{"1", "011123456789012345", phone("+123456789012345")},
    IdentityCase{"1", "0111234567890123456", skipped(Reason::unparseable)},
    IdentityCase{"1", "011234567", skipped(Reason::unparseable)}));

// A plus sign or a leading 00 makes the number international whatever the default code. It may
// have 7 to 15 digits, and if it starts with 1 it must also be a full North American number, so
// "+1234567" fails where "+7 1234567" passes. The prefix 011 has meaning only under code 1: under
// 33, "0112345678" loses just its first zero and becomes +33112345678.
INSTANTIATE_TEST_SUITE_P(InternationalForms, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "+44 20 7946 0958", phone("+442079460958")},
    IdentityCase{"44", "+1 415 555 2671", phone("+14155552671")},
    IdentityCase{"44", "+1 015 555 2671", skipped(Reason::unparseable)},
    IdentityCase{"44", "+1 415 555 267", skipped(Reason::unparseable)},
    IdentityCase{"1", "+123456", skipped(Reason::unparseable)},
    IdentityCase{"1", "+1234567", skipped(Reason::unparseable)},
    IdentityCase{"1", "+7 1234567", phone("+71234567")},
    IdentityCase{"1", "+123456789012345", skipped(Reason::unparseable)},
    IdentityCase{"1", "+493012345678901", phone("+493012345678901")},
    IdentityCase{"1", "+4930123456789012", skipped(Reason::unparseable)},
    IdentityCase{"1", "+", skipped(Reason::unparseable)},
    IdentityCase{"1", "0044 20 7946 0958", phone("+442079460958")},
    IdentityCase{"49", "00 1 415 555 2671", phone("+14155552671")},
    IdentityCase{"49", "001 015 555 2671", skipped(Reason::unparseable)},
    IdentityCase{"33", "003312345", phone("+3312345")},
    IdentityCase{"33", "0112345678", phone("+33112345678")},
    IdentityCase{"1", "00123456789012345678", skipped(Reason::unparseable)}));

// One leading zero is dropped and the default code put in front: "020 7946 0958" becomes 44 and
// 2079460958. The limit of 15 digits counts the code and applies after the zero is gone, so 13
// digits starting with 0 fit under 353 (12 + 3), but 14 don't. "0001234" leaves five digits after
// 00, too few for an international number, so it's read as national and loses a single zero.
INSTANTIATE_TEST_SUITE_P(NationalNumbersUnderAnotherCode, PhoneIdentity, ::testing::Values(
    IdentityCase{"44", "020 7946 0958", phone("+442079460958")},
    IdentityCase{"44", "7946 0958", phone("+4479460958")},
    IdentityCase{"44", "0001234", phone("+44001234")},
    IdentityCase{"44", "00012345", phone("+440012345")},
    IdentityCase{"44", "1234567", phone("+441234567")},
    IdentityCase{"44", "0123456", phone("+44123456")},
    IdentityCase{"44", "1234567890123", phone("+441234567890123")},
    IdentityCase{"44", "12345678901234", skipped(Reason::unparseable)},
    IdentityCase{"353", "0123456789012", phone("+353123456789012")},
    IdentityCase{"353", "01234567890123", skipped(Reason::unparseable)}));

// Three to six digits are a short code under any of these default codes, and fewer are
// unparseable. Digits are counted before a leading zero is dropped, so under 44 "012345" is a
// short code while the seven digits of "0123456" make a number.
INSTANTIATE_TEST_SUITE_P(ShortCodes, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "12", skipped(Reason::unparseable)},
    IdentityCase{"1", "1", skipped(Reason::unparseable)},
    IdentityCase{"1", "()", skipped(Reason::unparseable)},
    IdentityCase{"1", "123", skipped(Reason::shortCode)},
    IdentityCase{"1", "24273", skipped(Reason::shortCode)},
    IdentityCase{"1", "123-456", skipped(Reason::shortCode)},
    IdentityCase{"44", "12", skipped(Reason::unparseable)},
    IdentityCase{"44", "123", skipped(Reason::shortCode)},
    IdentityCase{"44", "012345", skipped(Reason::shortCode)},
    IdentityCase{"81", "123456", skipped(Reason::shortCode)}));

// An extension of up to six digits is cut off before the number is read. With seven digits it
// stays: after "x" or "ext" the letters then make the address an alphanumeric sender, while after
// "#" there's no letter and it's unparseable. Letters outside ASCII count as letters too. Several
// Unicode dashes are accepted as separators, but underscores, commas and one other dash aren't.
// Literals are split after hex escapes so that the following digits aren't read as part of the
// escape.
INSTANTIATE_TEST_SUITE_P(ExtensionsLettersAndSeparators, PhoneIdentity, ::testing::Values(
    IdentityCase{"1", "415-555-2671 x12", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671X123456", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671 ext 7", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671 Ext. 7", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671;ext=99", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671 # 99", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671 x1234567", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "415-555-2671 ext1234567", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "415-555-2671 #1234567", skipped(Reason::unparseable)},
    // An extension in Arabic-Indic digits is an extension all the same.
    IdentityCase{"1", "415-555-2671 x\xD9\xA3", phone("+14155552671")},
    IdentityCase{"1", "415-555-2671#\xD9\xA3\xD9\xA4", phone("+14155552671")},
    IdentityCase{"1", "4155552671a", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "AMAZON", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "\xD0\x91\xD0\xB0\xD0\xBD\xD0\xBA", skipped(Reason::alphanumericSender)},
    IdentityCase{"1", "*611", skipped(Reason::unparseable)},
    IdentityCase{"1", "415555267\xF0\x9F\x93\x9E", skipped(Reason::unparseable)},
    IdentityCase{"1", "415\xE2\x80\x90" "555\xE2\x80\x91" "2671", phone("+14155552671")},
    IdentityCase{"1", "415\xE2\x80\x92" "555\xE2\x80\x93" "2671", phone("+14155552671")},
    IdentityCase{"1", "\xE2\x88\x92" "415\xC2\xA0" "555/2671", phone("+14155552671")},
    IdentityCase{"1", "415_555_2671", skipped(Reason::unparseable)},
    IdentityCase{"1", "415\xE2\x80\x94" "555-2671", skipped(Reason::unparseable)},
    IdentityCase{"1", "415,555,2671", skipped(Reason::unparseable)},
    // A keycap digit or another script's digit is not a digit.
    IdentityCase{"1", "415555267" "1\xEF\xB8\x8F\xE2\x83\xA3", skipped(Reason::unparseable)},
    IdentityCase{"1", "\xD9\xA4\xD9\xA1\xD9\xA5" "5552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "\xEF\xBC\x94" "155552671", skipped(Reason::unparseable)},
    IdentityCase{"1", "415555267\xCC\x81" "1", skipped(Reason::unparseable)},
    IdentityCase{"1", "\xFF" "4155552671", skipped(Reason::unparseable)}));

// Everything but ASCII digits is dropped from the given code, and "1" is used when nothing
// remains, so a normalizer has a code even for input such as "GB".
TEST(PhoneNumberNormalizer, DefaultCodeKeepsOnlyASCIIDigits) {
    struct Case {
        std::string_view given;
        std::string expected;
    };
    // Digits are judged together with the marks attached to them: the keycap four vanishes as a
    // unit and leaves "9", where a byte-by-byte filter would keep "49".
    const Case cases[] = {
        {"44", "44"},
        {" +44 ", "44"},
        {"", "1"},
        {"GB", "1"},
        {"3-5-3", "353"},
        {"4\xEF\xB8\x8F\xE2\x83\xA3" "9", "9"},  // keycap four, then nine
        {"\xD9\xA4\xD9\xA4", "1"},                 // Arabic-Indic digits
        {"\xEF\xBC\x94\xEF\xBC\x94", "1"},         // full-width digits
        {"4\xCC\x81", "1"},                         // a digit with a combining accent
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PhoneNumberNormalizer(c.given).defaultCountryCode(), c.expected) << c.given;
    }
    // Equality follows the cleaned code, not the text that was passed in.
    EXPECT_EQ(PhoneNumberNormalizer("+44"), PhoneNumberNormalizer("44"));
    EXPECT_NE(PhoneNumberNormalizer("44"), PhoneNumberNormalizer("1"));
}

TEST(PhoneNumberNormalizer, CallingCodeTable) {
    const auto& codes = PhoneNumberNormalizer::callingCodes();
    for (const auto& [regionA, codeA] : codes) {
        for (const auto& [regionB, codeB] : codes) {
            // No code may be the start of a different one, so a number matches at most one code
            // and the order of the table can't change the result. Regions that share a code are
            // left out of the comparison.
            if (codeA != codeB) {
                EXPECT_FALSE(codeB.starts_with(codeA)) << regionA << " " << regionB;
            }
        }
    }
    const std::vector<std::string> regions = PhoneNumberNormalizer::supportedRegions();
    // The regions offered are exactly the table's, and each chooses its own code.
    ASSERT_EQ(regions.size(), codes.size());
    EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end()));
    for (const std::string& region : regions) {
        // Guards the at() call below, which would throw for a missing region.
        ASSERT_TRUE(codes.contains(region)) << region;
        EXPECT_EQ(PhoneNumberNormalizer::forRegion(region)->defaultCountryCode(), codes.at(region)) << region;
    }
    EXPECT_EQ(regions.front(), "AE");
    EXPECT_EQ(regions.back(), "ZA");
}

TEST(PhoneNumberNormalizer, NormaliserFromRegionOrLocale) {
    // Region lookup ignores case but needs the exact two-letter key; an unknown region gives no
    // normalizer instead of a default one.
    EXPECT_EQ(PhoneNumberNormalizer::forRegion("gb")->defaultCountryCode(), "44");
    EXPECT_EQ(PhoneNumberNormalizer::forRegion("Ie")->defaultCountryCode(), "353");
    EXPECT_EQ(PhoneNumberNormalizer::forRegion("\xC4\xB1" "e")->defaultCountryCode(), "353");  // dotless i uppercases to I
    EXPECT_EQ(PhoneNumberNormalizer::forRegion("XX"), std::nullopt);
    EXPECT_EQ(PhoneNumberNormalizer::forRegion("GBR"), std::nullopt);
    EXPECT_EQ(PhoneNumberNormalizer::forRegion(""), std::nullopt);

    // Unlike forRegion, this always yields a normalizer: a locale without a country, or with one
    // that finds no code, gets "1".
    EXPECT_EQ(PhoneNumberNormalizer::forLocale(icu::Locale("de", "DE")).defaultCountryCode(), "49");
    EXPECT_EQ(PhoneNumberNormalizer::forLocale(icu::Locale("en_GB")).defaultCountryCode(), "44");
    EXPECT_EQ(PhoneNumberNormalizer::forLocale(icu::Locale("fr")).defaultCountryCode(), "1");
    EXPECT_EQ(PhoneNumberNormalizer::forLocale(icu::Locale("is", "IS")).defaultCountryCode(), "1");
    EXPECT_EQ(PhoneNumberNormalizer::forLocale(icu::Locale("es_419")).defaultCountryCode(), "1");
}

// An email and a short code both come back as no value, so a caller who needs the reason has to
// use identity.
TEST(PhoneNumberNormalizer, E164OnlyForPhoneNumbers) {
    const PhoneNumberNormalizer normalizer("1");
    EXPECT_EQ(normalizer.e164("(415) 555-2671"), "+14155552671");
    EXPECT_EQ(normalizer.e164("a@b.co"), std::nullopt);
    EXPECT_EQ(normalizer.e164("24273"), std::nullopt);
}

TEST(PhoneNumberNormalizer, SearchFormats) {
    struct Case {
        const char* defaultCode;
        const char* e164;
        std::vector<std::string> expected;
    };
    // The stored form comes first and is the only result without a plus sign or without a known
    // code. Otherwise the calling code is split off, and the rest is offered with a leading zero
    // and after a spaced code: +442079460958 gives 02079460958 and "+44 2079460958". Under code 1
    // a ten-digit rest gets the punctuated spellings instead, but the nine digits of +1415555267
    // get the general ones. An unlisted code such as 999 is split off only when it's the default.
    const Case cases[] = {
        {"1", "4155552671", {"4155552671"}},
        {"1", "+14155552671",
         {"+14155552671", "415 555 2671", "415-555-2671", "415.555.2671", "(415) 555-2671", "+1 415 555 2671"}},
        {"1", "+442079460958", {"+442079460958", "02079460958", "+44 2079460958"}},
        {"1", "+35312345678", {"+35312345678", "012345678", "+353 12345678"}},
        {"1", "+9991234567", {"+9991234567"}},
        {"999", "+9991234567", {"+9991234567", "01234567", "+999 1234567"}},
        // The default code is tried before the table, so it wins over a longer table code.
        {"3", "+35312345678", {"+35312345678", "05312345678", "+3 5312345678"}},
        {"1", "+1415555267", {"+1415555267", "0415555267", "+1 415555267"}},
        {"1", "+", {"+"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PhoneNumberNormalizer(c.defaultCode).searchFormats(c.e164), c.expected) << c.e164;
    }
}

TEST(HandleIdentity, PrintedFormsKeysAndReasons) {
    EXPECT_EQ(skipped(Reason::shortCode).description(), "skipped (short code)");
    // A skipped identity has no match key, so it offers nothing to match on.
    EXPECT_EQ(skipped(Reason::shortCode).matchKey(), std::nullopt);
    EXPECT_EQ(skipped(Reason::missingAreaCode).description(), "skipped (no area code)");
    EXPECT_EQ(skipped(Reason::alphanumericSender).description(), "skipped (alphanumeric sender)");
    EXPECT_EQ(skipped(Reason::unparseable).description(), "skipped (not a phone number or email)");
    EXPECT_EQ(phone("+14155552671").matchKey(), "+14155552671");
    EXPECT_EQ(email("a@b.co").description(), "a@b.co");
    // The kind is part of the identity, so the same text as phone and as email stays distinct.
    EXPECT_NE(phone("x"), email("x"));
    EXPECT_EQ(phone("x").skipReason(), std::nullopt);

    for (const Reason reason : {Reason::shortCode, Reason::alphanumericSender, Reason::missingAreaCode, Reason::unparseable}) {
        EXPECT_EQ(skipReasonFromText(toText(reason)), reason);
    }
    // Lookup is exact and accepts neither a different capital nor the enumerator's spelling.
    EXPECT_EQ(skipReasonFromText("Short code"), std::nullopt);
    EXPECT_EQ(skipReasonFromText("shortCode"), std::nullopt);

    // Five values shrink to three: phone "x", email "x" and one short code. This needs the hash to
    // agree with equality, for skips as well.
    const std::unordered_set<HandleIdentity> identities{phone("x"), email("x"), phone("x"),
                                                        skipped(Reason::shortCode), skipped(Reason::shortCode)};
    EXPECT_EQ(identities.size(), 3u);
}

}  // namespace
}  // namespace cobaltmere::messagesource
