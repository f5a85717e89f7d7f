/*
 * Checks that LinkDetector::links finds exactly the expected links in a UTF-16 text, with the
 * right addresses, hosts and ranges. Each table row pairs a text with its full expected result,
 * and one parameterized test runs the detector on the text and compares the two. The rows cover
 * both what counts as a link and where a link ends, such as before closing punctuation, unbalanced
 * brackets or an attachment placeholder. Rows share no state, so they can run in any order.
 */
#include "MessageSource/Body/LinkDetector.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

struct LinkCase {
    // Becomes part of the test's name through the lambda at the end of the suite. GoogleTest
    // accepts letters, digits and underscores there and needs each name to be unique, so spaces
    // and hyphens won't do.
    const char* name;
    std::u16string text;
    std::vector<DetectedLink> expected;
};

class Links : public ::testing::TestWithParam<LinkCase> {};

// Compares whole vectors, so an extra link, a missing one, a wrong order or a wrong ordinal fails
// the row. An empty expectation means that no link may be found at all.
TEST_P(Links, AreFoundExactly) { EXPECT_EQ(LinkDetector::links(GetParam().text), GetParam().expected); }

// Offsets can be checked by adding up units. In two_links_in_order the emoji takes units 0 and 1,
// so the first link starts at 2; its 13 units and the 6 of ", and " put the second at 21. In the
// line break row, "line one" and CR LF give 10, the first link ends at 25, and the next CR LF and
// "next " lead to 32. Both CR and LF count. When a row's text changes, its numbers must be worked
// out again.
INSTANTIATE_TEST_SUITE_P(
    LinkDetector, Links,
    ::testing::Values(
        LinkCase{"empty", u"", {}},
        LinkCase{"scheme_link_without_trailing_full_stop",
                 u"see https://example.com/path?q=1.",
                 {{0, "https://example.com/path?q=1", "example.com", 4, 28}}},
        LinkCase{"scheme_in_capitals_kept_host_lowered",
                 u"HTTP://Example.COM/X",
                 {{0, "HTTP://Example.COM/X", "example.com", 0, 20}}},
        LinkCase{"other_schemes_use_up_no_ordinal",
                 u"ftp://files.example.com then https://a.org",
                 {{0, "https://a.org", "a.org", 29, 13}}},
        LinkCase{"www_address", u"at www.Example.org/page, ok", {{0, "http://www.Example.org/page", "www.example.org", 3, 20}}},
        LinkCase{"bare_domain", u"try example.com today", {{0, "http://example.com", "example.com", 4, 11}}},
        LinkCase{"bare_domain_with_possessive", u"example.com's page", {{0, "http://example.com", "example.com", 0, 11}}},
        LinkCase{"e_mail_address_is_no_link", u"mail ann@example.com", {}},
        LinkCase{"file_names_and_numbers_are_no_links", u"file.txt, version 1.2, e.g. this", {}},
        LinkCase{"balanced_brackets_stay",
                 u"(see https://en.wikipedia.org/wiki/Foo_(bar))",
                 {{0, "https://en.wikipedia.org/wiki/Foo_(bar)", "en.wikipedia.org", 5, 39}}},
        LinkCase{"host_outside_ascii",
                 u"https://m\u00FCnchen.de/stra\u00DFe",
                 {{0, "https://xn--mnchen-3ya.de/stra%C3%9Fe", "xn--mnchen-3ya.de", 0, 25}}},
        LinkCase{"no_host", u"http:///nohost", {}},
        LinkCase{"user_and_port", u"https://user:pw@Host.example.com:8443/x",
                 {{0, "https://user:pw@Host.example.com:8443/x", "host.example.com", 0, 39}}},
        LinkCase{"port_that_is_not_a_number", u"https://example.com:abc/", {}},
        LinkCase{"address_literal", u"https://[::1]:8080/", {{0, "https://[::1]:8080/", "::1", 0, 19}}},
        LinkCase{"brackets_that_hold_no_address", u"http://[:]/ and http://[.]/", {}},
        LinkCase{"two_links_in_order",
                 u"\U0001F600https://a.com, and https://b.com!",
                 {{0, "https://a.com", "a.com", 2, 13}, {1, "https://b.com", "b.com", 21, 13}}},
        LinkCase{"ranges_count_utf16_units_after_line_breaks",
                 u"line one\r\nhttps://a.com/x\r\nnext www.b.org\n",
                 {{0, "https://a.com/x", "a.com", 10, 15}, {1, "http://www.b.org", "www.b.org", 32, 9}}},
        LinkCase{"ranges_count_both_units_of_a_surrogate_pair",
                 u"\U0001F600\U0001F600 see https://a.org/\U0001F600 ok",
                 {{0, "https://a.org/%F0%9F%98%80", "a.org", 9, 16}}},
        LinkCase{"placeholder_ends_a_link", u"https://a.com\uFFFCmore", {{0, "https://a.com", "a.com", 0, 13}}},
        LinkCase{"closing_curly_quote_is_not_part_of_a_link",
                 u"\u201Chttps://example.com/page\u201D",
                 {{0, "https://example.com/page", "example.com", 1, 24}}},
        LinkCase{"ideographic_full_stop_is_not_part_of_the_host",
                 u"\u8A73\u7D30\u306Fhttps://example.jp\u3002",
                 {{0, "https://example.jp", "example.jp", 3, 18}}},
        LinkCase{"invisible_characters_after_punctuation_are_not_part_of_a_link",
                 u"http://hw.\uFEFF and https://a.org/x.\u200B\u00AD, then https://b.org?\U000E0001",
                 {{0, "http://hw", "hw", 0, 9}, {1, "https://a.org/x", "a.org", 16, 15}, {2, "https://b.org", "b.org", 41, 13}}},
        LinkCase{"invisible_characters_inside_a_link_stay",
                 u"https://a.org/x\u200By",
                 {{0, "https://a.org/x%E2%80%8By", "a.org", 0, 17}}},
        LinkCase{"punctuation_outside_the_basic_plane_is_not_part_of_a_link",
                 u"https://a.org/x\U00016E97",
                 {{0, "https://a.org/x", "a.org", 0, 15}}},
        LinkCase{"balanced_fullwidth_brackets_stay",
                 u"https://ja.wikipedia.org/wiki/A\uFF08B\uFF09",
                 {{0, "https://ja.wikipedia.org/wiki/A%EF%BC%88B%EF%BC%89", "ja.wikipedia.org", 0, 34}}},
        LinkCase{"unbalanced_fullwidth_bracket_is_not_part_of_a_link",
                 u"\uFF08https://a.org/x\uFF09",
                 {{0, "https://a.org/x", "a.org", 1, 15}}},
        LinkCase{"long_row_of_unbalanced_closers_is_dropped",
                 u"http://a.com/(x)" + std::u16string(5000, u')') + u"]].",
                 {{0, "http://a.com/(x)", "a.com", 0, 16}}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cobaltmere::messagesource
