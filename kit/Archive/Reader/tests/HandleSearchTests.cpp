/*
 * Checks how HandleSearch::run turns a typed text into a ranked list of people. The tests fill a
 * FixtureArchive through addPerson and direct inserts, then query it through the search helper,
 * which runs on the fixture's own connection. They follow a search from its text (blank, name,
 * address or digits) through grouping handles into one person and picking the name in force, to
 * counting messages and ordering the matches. The grouping key is the normalized value, or the
 * address itself where that value is empty. Conversations hidden from assistants are passed in as
 * a separate argument and reduce both the chats and the counts.
 */
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/HandleSearch.h"
#include "Archive/Reader/HiddenConversations.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <set>

namespace cobaltmere::archive {
namespace {

using NameSource = HandleMatch::NameSource;
using testsupport::FixtureArchive;
using testsupport::thrown;

// Preserves the ranking, for the tests in which the order of people is part of the expectation.
std::vector<std::string> addresses(const std::vector<HandleMatch>& matches) {
    std::vector<std::string> found;
    for (const HandleMatch& match : matches) found.push_back(match.address);
    return found;
}

// Drops the order, for tests where nobody has sent a message and the ranking is not the point.
std::set<std::string> addressSet(const std::vector<HandleMatch>& matches) {
    const auto found = addresses(matches);
    return {found.begin(), found.end()};
}

// The default limit of 50 is larger than the number of people in any of these fixtures, so results
// are cut off only where a test passes a limit itself.
std::vector<HandleMatch> search(FixtureArchive& fixture, std::string_view text, std::int64_t limit = 50,
                                const HiddenConversations& hidden = HiddenConversations::none()) {
    return HandleSearch::run(fixture.connection(), text, limit, hidden);
}

// A person with one handle, in a one-to-one chat of their own with `sent` messages from them.
struct Person {
    // Both ids stay available so that a test can add more messages or handles to the same person
    // or chat.
    std::int64_t handle = 0;
    std::int64_t chat = 0;
};

Person addPerson(FixtureArchive& fixture, const std::string& address, const std::string& normalized, int sent,
                 const std::string& service = "iMessage") {
    Person person;
    person.handle = fixture.addHandle({.address = address, .service = service, .normalized = normalized});
    person.chat = fixture.addChat({.guid = service + ";-;" + address, .handleIDs = {person.handle}});
    // With `sent` at 0 the chat exists but holds no message, which is enough to be found by name
    // or address but adds nothing to the counts.
    for (int index = 0; index < sent; ++index) {
        fixture.addMessage({.guid = address + "-" + std::to_string(index), .chatID = person.chat,
                            .senderHandleID = person.handle});
    }
    return person;
}

TEST(HandleSearch, ABlankTextOrNoRoomRunsNoStatement) {
    FixtureArchive fixture;
    addPerson(fixture, "ann@example.com", "ann@example.com", 1);
    // Closing comes after the person is stored, so the text "ann" would have a match if a
    // statement could still run.
    fixture.close();
    // Every statement on a closed connection throws, so these must answer without one.
    EXPECT_TRUE(search(fixture, " \t\n").empty());
    EXPECT_TRUE(search(fixture, "").empty());
    EXPECT_TRUE(search(fixture, "ann", 0).empty());
    EXPECT_TRUE(search(fixture, "ann", -3).empty());
    // The control for the checks above: a usable text and limit do reach the closed connection and
    // fail with SQLite's code 21, SQLITE_MISUSE. Without it, the empty answers would not prove
    // that no statement was run.
    EXPECT_EQ(thrown<sqlitekit::SQLiteError>([&] { search(fixture, "ann"); }).code(), 21);
}

// The table is compared as sets and covers three ways to match: the name in force, the address as
// written, and the digits of the matching form. Surrounding spaces, letter case and accents in the
// text must not matter.
TEST(HandleSearch, FindsByNameAddressOrDigits) {
    FixtureArchive fixture;
    addPerson(fixture, "+14155550100", "14155550100", 0);
    addPerson(fixture, "+14155550111", "14155550111", 0);
    // Contact names are stored under the matching form and not under the address, which is why the
    // digits are passed without the plus sign.
    fixture.addContact("14155550111", "José Álvarez");
    addPerson(fixture, "+14155550122", "14155550122", 0);
    fixture.addContactOverride("14155550122", "Ann");
    // The spaces in this address separate the two routes: "079" occurs in the digits 442079460958
    // but nowhere in the address as it is written.
    addPerson(fixture, "+44 20 7946 0958", "442079460958", 0);
    addPerson(fixture, "Bob.Stone@Example.com", "bob.stone@example.com", 0);

    const struct {
        const char* text;
        std::set<std::string> found;
    } cases[] = {
        // The address holds no "(415) 555", but its matching form holds the digits 415555.
        {"(415) 555", {"+14155550100", "+14155550111", "+14155550122"}},
        {"  jose ", {"+14155550111"}},
        {"ÁLVAREZ", {"+14155550111"}},
        {"ANN", {"+14155550122"}},
        {"stone@EXAMPLE", {"Bob.Stone@Example.com"}},
        // Two digits are too few to search the digits, and no address holds "07" as written.
        {"07", {}},
        {"079", {"+44 20 7946 0958"}},
        {"+44 20 7946", {"+44 20 7946 0958"}},
        {"nobody", {}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(addressSet(search(fixture, testCase.text)), testCase.found) << testCase.text;
    }
}

// Sets up one person for each possible name source. All four addresses contain the digits 4155550,
// so a single search returns them whatever their names are.
TEST(HandleSearch, NamesComeFromTheNewestOverrideThenTheNameView) {
    FixtureArchive fixture;
    addPerson(fixture, "+14155550101", "14155550101", 0);  // typed
    fixture.addContact("14155550101", "Book One");
    fixture.addContactOverride("14155550101", "Typed One");
    addPerson(fixture, "+14155550102", "14155550102", 0);  // accepted
    // The suggestion has no effect on the name until it is accepted by id in the next step, so it
    // has to be stored first.
    const std::int64_t suggestion = fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Took Two"});
    acceptContactSuggestion(fixture.archive(), suggestion, archiveDate(1'800'000'000.0));
    addPerson(fixture, "+14155550103", "14155550103", 0);  // cleared rename
    fixture.addContactOverride("14155550103", "Gone Three");
    // Overrides are added and not replaced: the newest one counts, and an absent name in it
    // cancels the earlier rename. The contact name added next then applies again.
    fixture.addContactOverride("14155550103", std::nullopt);
    fixture.addContact("14155550103", "Book Three");
    addPerson(fixture, "+14155550104", "14155550104", 0);  // cleared with an empty name, nothing else
    fixture.addContactOverride("14155550104", "Gone Four");
    // An empty name clears a rename just as an absent one does. With no contact to fall back on,
    // the match has no name and displayName() formats the number as "(415) 555-0104".
    fixture.addContactOverride("14155550104", "");

    const struct {
        const char* address;
        std::optional<std::string> name;
        NameSource source;
        std::string displayName;
    } expected[] = {
        {"+14155550101", "Typed One", NameSource::renamed, "Typed One"},
        {"+14155550102", "Took Two", NameSource::acceptedSuggestion, "Took Two"},
        {"+14155550103", "Book Three", NameSource::contacts, "Book Three"},
        {"+14155550104", std::nullopt, NameSource::none, "(415) 555-0104"},
    };
    const std::vector<HandleMatch> matches = search(fixture, "4155550");
    // The count is asserted first, so an extra person cannot slip through a loop that looks only
    // for the expected addresses.
    ASSERT_EQ(matches.size(), std::size(expected));
    for (const auto& person : expected) {
        // Looks people up by address because the result order depends on their display names,
        // which are the very thing under test.
        const auto match = std::find_if(matches.begin(), matches.end(),
                                        [&](const HandleMatch& found) { return found.address == person.address; });
        // Stops the test before the iterator is dereferenced when a person is missing.
        ASSERT_NE(match, matches.end()) << person.address;
        EXPECT_EQ(match->name, person.name) << person.address;
        EXPECT_EQ(match->nameSource, person.source) << person.address;
        EXPECT_EQ(match->displayName(), person.displayName) << person.address;
    }
    // A cleared rename is no longer searched; the name in force is.
    EXPECT_TRUE(search(fixture, "Gone").empty());
    EXPECT_EQ(addresses(search(fixture, "book three")), std::vector<std::string>{"+14155550103"});
}

// Three differently written addresses on three services share the digits 14155550100 and must come
// back as one match.
TEST(HandleSearch, HandlesOfOneMatchingFormAreOnePerson) {
    FixtureArchive fixture;
    const Person sms = addPerson(fixture, "+14155550100", "14155550100", 2, "SMS");
    addPerson(fixture, "ann@example.com", "ann@example.com", 1);
    const Person again = addPerson(fixture, "(415) 555-0100", "14155550100", 3, "iMessage");
    // A handle stored without a matching form is keyed by its address's own.
    const std::int64_t unkeyed = [&] {
        fixture.connection().run(
            "INSERT INTO handle (address, service, normalized, first_import_id) VALUES ('+1 415 555 0100', 'RCS', NULL, ?)",
            fixture.defaultImportID());
        return fixture.connection().lastInsertRowID();
    }();
    // Sent by the handle without a matching form into the first chat, so it raises the person's
    // count without adding a chat.
    fixture.addMessage({.guid = "rcs-1", .chatID = sms.chat, .senderHandleID = unkeyed});
    // A chat without messages is nobody's conversation yet.
    fixture.addChat({.guid = "empty-chat", .handleIDs = {again.handle}});
    fixture.addContact("14155550100", "Ann Phone");

    const std::vector<HandleMatch> matches = search(fixture, "ann phone");
    ASSERT_EQ(matches.size(), 1u);
    // The count is 2 + 3 + 1 = 6 over the three handles. The address is the one of the first
    // handle added, even though another handle sent more messages. The services stand in byte
    // order, with capitals ahead of "iMessage", and the empty chat is absent from chatIDs.
    EXPECT_EQ(matches[0], (HandleMatch{.address = "+14155550100",
                                       .normalizedValue = "14155550100",
                                       .services = {"RCS", "SMS", "iMessage"},
                                       .name = "Ann Phone",
                                       .nameSource = NameSource::contacts,
                                       .chatIDs = {sms.chat, again.chat},
                                       .messagesSent = 6}));
    // A name match and an address match share one ranking: six messages put the phone number ahead
    // of the mail address with one.
    EXPECT_EQ(addresses(search(fixture, "ann")), (std::vector<std::string>{"+14155550100", "ann@example.com"}));
}

// Ann sent 2 messages in her own chat, 2 in the group and 1 without a chat, 5 in total. Hiding the
// group leaves 3 and removes its id, while hiding the unfiled messages leaves 4 and both chats.
TEST(HandleSearch, CountsOnlyMessagesTheyAndNotTheOwnerSentOutsideHiddenConversations) {
    const struct {
        const char* name;
        // 0 stands for Ann's own chat, 1 for the group, -1 for messages without a chat.
        std::vector<int> hidden;
        std::vector<std::string> found;
        std::vector<int> annChats;
        std::int64_t annSent;
    } cases[] = {
        {"nothing hidden", {}, {"ann@example.com", "annie@example.com"}, {0, 1}, 5},
        {"group hidden", {1}, {"ann@example.com"}, {0}, 3},
        {"unfiled hidden", {-1}, {"ann@example.com"}, {0, 1}, 4},
        {"all hidden", {0, 1, -1}, {}, {}, 0},
    };
    for (const auto& testCase : cases) {
        // A new archive for every case, because hiding decisions are stored and would otherwise
        // carry over into the next one.
        FixtureArchive fixture;
        const Person ann = addPerson(fixture, "ann@example.com", "ann@example.com", 2);
        const std::int64_t group = fixture.addChat({.guid = "chat-group", .style = 43, .handleIDs = {ann.handle}});
        fixture.addMessage({.guid = "g-1", .chatID = group, .senderHandleID = ann.handle});
        fixture.addMessage({.guid = "g-2", .chatID = group, .senderHandleID = ann.handle});
        // Carries Ann's handle but is marked as the owner's, so it must not count towards the
        // messages she sent.
        fixture.addMessage({.guid = "g-3", .chatID = group, .senderHandleID = ann.handle, .isFromMe = true});
        fixture.addMessage({.guid = "unfiled-1", .senderHandleID = ann.handle});
        // Found while nothing is hidden. Once something is, a person without a visible message is
        // left out, so her presence would otherwise hint at a hidden conversation.
        addPerson(fixture, "annie@example.com", "annie@example.com", 0);  // no messages, no chats
        const auto chatOf = [&](int which) -> std::int64_t { return which == 0 ? ann.chat : which == 1 ? group : -1; };

        std::vector<std::int64_t> hiddenChats;
        for (const int which : testCase.hidden) hiddenChats.push_back(chatOf(which));
        setHiddenFromAssistants(fixture.archive(), hiddenChats, true, archiveDate(1'800'000'000.0));
        // Read back from the archive after the decision is written, so the search works with
        // stored keys resolved to chat ids and not with a hand-built value.
        const HiddenConversations hidden = HiddenConversations::read(fixture.connection());

        const std::vector<HandleMatch> matches = search(fixture, "ann", 50, hidden);
        EXPECT_EQ(addresses(matches), testCase.found) << testCase.name;
        // With everything hidden there is no match to look into, so the chats and the count are
        // compared only when Ann comes first.
        if (!matches.empty() && matches[0].address == "ann@example.com") {
            std::vector<std::int64_t> chats;
            for (const int which : testCase.annChats) chats.push_back(chatOf(which));
            EXPECT_EQ(matches[0].chatIDs, chats) << testCase.name;
            EXPECT_EQ(matches[0].messagesSent, testCase.annSent) << testCase.name;
        }
    }
}

// After the person with four messages, the others tie at one and are ordered by display name: "("
// is U+0028, "Z" U+005A, "a" U+0061 and "É" U+00C9. The two people named "Zed" come back with 0102
// before 0104.
TEST(HandleSearch, MostMessagesFirstThenDisplayNameInCodePointOrder) {
    FixtureArchive fixture;
    addPerson(fixture, "+14155550100", "14155550100", 1);  // no name: "(415) 555-0100"
    addPerson(fixture, "+14155550101", "14155550101", 1);
    fixture.addContactOverride("14155550101", "adam");
    addPerson(fixture, "+14155550102", "14155550102", 1);
    fixture.addContactOverride("14155550102", "Zed");
    addPerson(fixture, "+14155550103", "14155550103", 4);
    fixture.addContactOverride("14155550103", "zoe");
    addPerson(fixture, "+14155550104", "14155550104", 1);
    fixture.addContactOverride("14155550104", "Zed");
    // Composed and decomposed "É" are one name.
    addPerson(fixture, "+14155550105", "14155550105", 1);
    // Compared as raw code points, this form would begin with a plain "E" and sort ahead of "Zed".
    // Its expected place next to the composed spelling, after "adam", requires both to be brought
    // to one form first.
    fixture.addContactOverride("14155550105", "E\u0301mile");
    addPerson(fixture, "+14155550106", "14155550106", 1);
    fixture.addContactOverride("14155550106", "\u00C9mile");

    EXPECT_EQ(addresses(search(fixture, "4155550")),
              (std::vector<std::string>{"+14155550103", "+14155550100", "+14155550102", "+14155550104",
                                        "+14155550101", "+14155550105", "+14155550106"}));
    // The limit applies after ranking, so a limit of 1 gives the person with the most messages and
    // not the first one stored.
    EXPECT_EQ(addresses(search(fixture, "4155550", 1)), std::vector<std::string>{"+14155550103"});
    EXPECT_EQ(search(fixture, "4155550", 3).size(), 3u);
}

// "Amazon" and "Apple" both have an empty matching form. Grouping by that form alone would merge
// them into one person, so the address has to keep them apart.
TEST(HandleSearch, SendersWithoutDigitsOrAtSignAreEachAPersonOfTheirOwn) {
    FixtureArchive fixture;
    addPerson(fixture, "Amazon", "", 2, "SMS");
    addPerson(fixture, "Apple", "", 1, "SMS");
    fixture.connection().run(
        "INSERT INTO handle (address, service, normalized, first_import_id) VALUES ('Apple', 'iMessage', NULL, ?)",
        fixture.defaultImportID());
    // A name stored under the empty matching form by an older program names nobody here.
    fixture.addContactOverride("", "Everyone");

    const std::vector<HandleMatch> amazon = search(fixture, "amazon");
    ASSERT_EQ(amazon.size(), 1u);
    // The chat ids are taken from the match itself, which leaves the other fields to be compared.
    // The name must stay absent despite the override stored under the empty form.
    EXPECT_EQ(amazon[0], (HandleMatch{.address = "Amazon",
                                      .normalizedValue = "",
                                      .services = {"SMS"},
                                      .name = std::nullopt,
                                      .nameSource = NameSource::none,
                                      .chatIDs = amazon[0].chatIDs,
                                      .messagesSent = 2}));
    const std::vector<HandleMatch> apple = search(fixture, "APPLE");
    ASSERT_EQ(apple.size(), 1u);
    // An empty and a NULL matching form with the same address still meet as one person, which
    // brings the two services together.
    EXPECT_EQ(apple[0].services, (std::vector<std::string>{"SMS", "iMessage"}));
    EXPECT_EQ(apple[0].messagesSent, 1);
    EXPECT_TRUE(search(fixture, "everyone").empty());
}

// Each word must convert in both directions. Reading is exact, so a capital letter, or a space in
// place of the underscore, gives an absent value.
TEST(HandleSearch, NameSourceWords) {
    const std::pair<NameSource, const char*> words[] = {
        {NameSource::renamed, "renamed"},
        {NameSource::acceptedSuggestion, "accepted_suggestion"},
        {NameSource::contacts, "contacts"},
        {NameSource::none, "none"},
    };
    for (const auto& [source, word] : words) {
        EXPECT_EQ(toText(source), word);
        EXPECT_EQ(nameSourceFromText(word), source);
    }
    EXPECT_EQ(nameSourceFromText("Renamed"), std::nullopt);
    EXPECT_EQ(nameSourceFromText("accepted suggestion"), std::nullopt);
    EXPECT_EQ(nameSourceFromText(""), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::archive
