/*
 * Checks how the Microsoft 365 contacts and mail sources turn Graph answers into name candidates,
 * a status and request counts. Each lookup test scripts a fake client by call number, runs one
 * lookup and then compares both the outcome and the recorded requests; an error thrown by the
 * script reaches the source as a Graph failure would. The merging of mail candidates is also
 * tested directly, without a client. Contacts are read as one list for all handles, while mail is
 * searched handle by handle, so a failure costs the two sources different amounts.
 */
#include "Enrichment/Sources/M365Sources.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using messagesource::HandleIdentity;
using nlohmann::json;

// A Graph client that answers from the test's function and remembers every call.
class FakeGraph final : public GraphReading {
public:
    struct Call {
        std::string path;  // or the paging link
        QueryEncoding::Pairs query;
        std::map<std::string, std::string> headers;
    };
    // The number passed in is the 1-based position of the call, counting first pages, paging links
    // and failed requests alike. Without a script the client returns an empty object.
    std::function<GraphJSON(const Call&, int number)> answer = [](const Call&, int) { return GraphJSON{}; };
    std::vector<Call> calls;

    std::string mailboxPath() const override { return "/me"; }
    // Derived from the recorded calls, so a source's reported request count can be checked against
    // what it really asked.
    std::int64_t requestCount() override { return static_cast<std::int64_t>(calls.size()); }
    GraphJSON get(const std::string& path, const QueryEncoding::Pairs& query,
                  const std::map<std::string, std::string>& headers) override {
        // The call is recorded before the script runs, so a request whose answer throws still
        // counts. The script gets a reference into the vector, which holds only until the next
        // call is added.
        calls.push_back({path, query, headers});
        return answer(calls.back(), static_cast<int>(calls.size()));
    }
    GraphJSON getNextLink(const std::string& nextLink) override {
        // A paging link is stored whole in the path field with empty query and headers, because
        // the link carries its own parameters.
        calls.push_back({nextLink, {}, {}});
        return answer(calls.back(), static_cast<int>(calls.size()));
    }
};

const messagesource::PhoneNumberNormalizer& us() {
    // Built on first use and then shared by the tests. The result of forRegion is dereferenced
    // unchecked, so the region has to be one the normalizer knows.
    static const auto normalizer = *messagesource::PhoneNumberNormalizer::forRegion("US");
    return normalizer;
}

EnrichmentHandle handleFor(const std::string& address) {
    // Key and address are the same text, which lets the expectations below write a candidate's key
    // as the plain address.
    return EnrichmentHandle{.key = address, .address = address, .identity = us().identity(address), .handleIDs = {1}};
}

GraphJSON page(json contacts, std::optional<std::string> next = std::nullopt) {
    GraphJSON answer{json{{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#users('me')/contacts"},
                          {"value", std::move(contacts)}}};
    // Leaving the link out marks the last page; a source that follows links stops there.
    if (next) answer.object["@odata.nextLink"] = *next;
    return answer;
}

json contact(const std::string& name, json business, json home, json mobile, json emails) {
    // The contacts made here share one id, so the expectations also require that different
    // contacts with equal ids are kept apart. A nullptr mobile becomes JSON null, as opposed to a
    // missing field.
    return json{{"id", "AAMk"}, {"displayName", name}, {"businessPhones", business}, {"homePhones", home},
                {"mobilePhone", mobile}, {"emailAddresses", emails}};
}

TEST(M365ContactsSourceTest, ReadsContactsWithItsQueryAndProposesExactMatches) {
    const auto graph = std::make_shared<FakeGraph>();
    // The first page holds two usable contacts, one with a blank name and one with no name at all.
    // The last two list a wanted number but must yield nothing. The second page repeats Anna with
    // a number already seen on the first.
    graph->answer = [](const FakeGraph::Call&, int number) {
        if (number == 1) {
            return page(json::array({contact("Anna Berg", {"+1 555 123 4567"}, {"(555) 987-6543"}, "555-123-4567",
                                             json::array({{{"name", "Anna"}, {"address", "Anna@Berg.example"}}})),
                                     contact("  ", {"555-123-4567"}, json::array(), nullptr, json::array()),
                                     json{{"businessPhones", {"555-123-4567"}}},
                                     contact("Bo Lind", {"555-123-4567"}, json::array(), nullptr, json::array())}),
                        "https://graph.microsoft.com/v1.0/me/contacts?$skip=200");
        }
        return page(json::array({contact("Anna Berg", json::array(), json::array(), "+1 555 123 4567", json::array())}));
    };
    M365ContactsSource place(graph, us());
    const SourceOutcome outcome = place.lookUp(
        {handleFor("+15551234567"), handleFor("anna@berg.example"), handleFor("+15559876543"), handleFor("12345")}, {});

    // ASSERT rather than EXPECT, because the lines below index into the calls and would read past
    // the end if one were absent.
    ASSERT_EQ(graph->calls.size(), 2u);
    EXPECT_EQ(graph->calls[0].path, "/me/contacts");
    EXPECT_EQ(graph->calls[0].query, (QueryEncoding::Pairs{{"$select", "displayName,emailAddresses,businessPhones,homePhones,mobilePhone"},
                                                           {"$top", "200"}}));
    EXPECT_TRUE(graph->calls[0].headers.empty());
    // The link is requested exactly as Graph sent it, not rebuilt from the path and a skip count.
    EXPECT_EQ(graph->calls[1].path, "https://graph.microsoft.com/v1.0/me/contacts?$skip=200");

    const auto candidate = [](const std::string& key, const std::string& name, const std::string& detail) {
        return NameCandidate(key, name, ContactSourceID::m365Contacts,
                             "On the Microsoft 365 contact \"" + name + "\" as " + detail, 0.95, true);
    };
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    // Candidates follow the order of the handles, then that of the contacts. Anna's two spellings
    // of one number give two candidates, since the evidence quotes the number as written, but the
    // second page's "+1 555 123 4567" repeats the first candidate and is dropped. The mail address
    // matches although its case differs.
    EXPECT_EQ(outcome.candidates, (std::vector<NameCandidate>{
                                      candidate("+15551234567", "Anna Berg", "+1 555 123 4567"),
                                      candidate("+15551234567", "Anna Berg", "555-123-4567"),
                                      candidate("+15551234567", "Bo Lind", "555-123-4567"),
                                      candidate("anna@berg.example", "Anna Berg", "Anna@Berg.example"),
                                      candidate("+15559876543", "Anna Berg", "(555) 987-6543"),
                                  }));
    // The handle "12345" matches no contact and still counts, because the whole list was read on
    // behalf of all four.
    EXPECT_EQ(outcome.handlesLookedUp, 4);
    EXPECT_EQ(outcome.requests, 2);
}

TEST(M365ContactsSourceTest, ReadsAtMostFiftyPages) {
    const auto graph = std::make_shared<FakeGraph>();
    // Every page links to a further one with a new address, so neither a missing link nor a
    // repeated one can end the reading; only the page limit does.
    graph->answer = [](const FakeGraph::Call&, int number) {
        return page(json::array(), "https://graph.microsoft.com/v1.0/me/contacts?page=" + std::to_string(number + 1));
    };
    const SourceOutcome outcome = M365ContactsSource(graph, us()).lookUp({}, {});
    EXPECT_EQ(graph->calls.size(), 50u);
    // Reaching the limit is not an error: the source reports that it ran. The contacts are read
    // even though no handles were given.
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    EXPECT_EQ(outcome.requests, 50);
    EXPECT_EQ(outcome.handlesLookedUp, 0);
}

TEST(M365ContactsSourceTest, AFailureOnAnyPageGivesNothing) {
    struct Case {
        GraphError error;
        SourceStatus expected;
    };
    // The kind of error picks the status: a refusal names the permission to ask for, a missing
    // sign-in makes the source unavailable, and a server error or a link leading away from Graph
    // is a plain failure.
    const std::vector<Case> cases{
        {GraphError::http(500, "UnknownError"), SourceStatus::failed("Microsoft 365 contacts could not be read: Microsoft 365 had a problem on its side (HTTP "
                                                                  "500, UnknownError); look again later.")},
        {GraphError::forbidden("ErrorAccessDenied"),
         SourceStatus::permissionNotGranted("Microsoft 365 contacts could not be read: this app registration is not granted "
                                            "Contacts.Read (ErrorAccessDenied); ask your Microsoft 365 administrator to "
                                            "grant it.")},
        {GraphError::auth(GraphAuthError::notSignedIn()), SourceStatus::unavailable("Microsoft 365 contacts could not be read: you are not signed in to Microsoft 365; sign "
                                   "in again (Settings \u203A Names).")},
        {GraphError::invalidNextLink(),
         SourceStatus::failed("Microsoft 365 contacts could not be read: Microsoft 365 sent a link to the next page "
                              "that leads away from Microsoft Graph; look again later.")},
    };
    for (const Case& c : cases) {
        const auto graph = std::make_shared<FakeGraph>();
        graph->answer = [&](const FakeGraph::Call&, int number) -> GraphJSON {
            // Pages one to six each hold a match for the handle, so the empty result below shows
            // that matches already found are thrown away when a later page fails.
            if (number == 7) throw c.error;
            return page(json::array({contact("Anna Berg", {"555-123-4567"}, json::array(), nullptr, json::array())}),
                        "https://graph.microsoft.com/v1.0/me/contacts?page=" + std::to_string(number + 1));
        };
        const SourceOutcome outcome = M365ContactsSource(graph, us()).lookUp({handleFor("+15551234567")}, {});
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_TRUE(outcome.candidates.empty());
        EXPECT_EQ(outcome.handlesLookedUp, 0);
        // The failing seventh request is counted too, while no handle counts as looked up because
        // the list was never read to its end.
        EXPECT_EQ(outcome.requests, 7);
        EXPECT_EQ(graph->calls.size(), 7u);
    }
}

// Graph gives every mail an id of its own; `id` repeats one where a test needs a mail found twice.
json mail(json from, const std::string& body, std::optional<std::string> date = "2024-05-17T09:30:00Z",
          std::optional<std::string> id = std::nullopt) {
    // The counter is shared by all tests in the process, so mails made without an explicit id
    // differ even when the same script builds them again for a later search.
    static int made = 0;
    json message{{"id", id ? *id : "AAMk" + std::to_string(++made)},
                 {"from", std::move(from)},
                 {"body", {{"contentType", "text"}, {"content", body}}}};
    // Without a date the field is left out entirely, which is how the "on an unknown date" wording
    // gets tested.
    if (date) message["receivedDateTime"] = *date;
    return message;
}

json sender(const std::string& name, const std::string& address) {
    // The same shape serves for the sender and for each entry of the To and Cc lists.
    return json{{"emailAddress", {{"name", name}, {"address", address}}}};
}

GraphJSON mails(json list) { return GraphJSON{json{{"value", std::move(list)}}}; }

TEST(M365MailSourceTest, SearchesEachWrittenFormUntilASignatureOfTheSender) {
    const auto graph = std::make_shared<FakeGraph>();
    graph->answer = [](const FakeGraph::Call&, int number) -> GraphJSON {
        // A search that Graph rejects as a bad request costs only that written form; the lookup
        // goes on to the next and still ends as having run.
        if (number == 1) throw GraphError::http(400, "BadRequest");
        if (number == 2) {
            // Anna sends the first mail, but the number stands under Bo Lind's name in quoted
            // text, so the mail counts for Bo and Anna is not proposed at all.
            return mails(json::array({mail(sender("Anna Berg", "anna@berg.example"), "Call Bo\nFrom: Bo Lind <bo@lind.example>\nBo Lind\n555-123-4567"),
                                      mail(sender("Cy Park", "cy@park.example"), "my cell 555 123 4567", std::nullopt)}));
        }
        return mails(json::array({mail(sender("Bo Lind", "bo@lind.example"), "Bo Lind | m: (555) 123-4567")}));
    };
    M365MailSource place(graph, us());
    const SourceOutcome outcome = place.lookUp({handleFor("+15551234567")}, {});

    const auto forms = us().searchFormats("+15551234567");
    // Six forms exist, so ending after three requests shows a deliberate stop and not that the
    // forms ran out.
    ASSERT_EQ(forms.size(), 6u);
    ASSERT_EQ(graph->calls.size(), 3u);  // the 0.7 candidate of the third form stops the search
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(graph->calls[i].path, "/me/messages");
        EXPECT_EQ(graph->calls[i].query, (QueryEncoding::Pairs{{"$search", "\"" + forms[i] + "\""},
                                                               {"$select", "from,toRecipients,ccRecipients,receivedDateTime,body"},
                                                               {"$top", "10"}}));
        // Asks Graph for plain-text bodies, since the signature reading works on lines of text and
        // not on HTML.
        EXPECT_EQ(graph->calls[i].headers, (std::map<std::string, std::string>{{"Prefer", "outlook.body-content-type=\"text\""}}));
    }
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    // Bo's own signature gives 0.7 and the mail from Anna adds 0.05, hence 0.75 and "1 more mail".
    // Cy's undated mail only mentions the number and stays at 0.25.
    EXPECT_EQ(outcome.candidates,
              (std::vector<NameCandidate>{
                  NameCandidate("+15551234567", "Bo Lind", ContactSourceID::m365Mail,
                                "Signature of a mail from Bo Lind on 2024-05-17 lists this number (and 1 more mail)", 0.75, false),
                  NameCandidate("+15551234567", "Cy Park", ContactSourceID::m365Mail,
                                "The number appears in a mail from Cy Park on an unknown date", 0.25, false),
              }));
    EXPECT_EQ(outcome.requests, 3);
}

TEST(M365MailSourceTest, AMailFoundByEveryWrittenFormCountsOnce) {
    // One mail from Bo holds the number; every form's search finds it. A second mail, another id,
    // is a second mail.
    for (const bool second : {false, true}) {
        const auto graph = std::make_shared<FakeGraph>();
        graph->answer = [&](const FakeGraph::Call&, int number) -> GraphJSON {
            json list = json::array({mail(sender("Bo Lind", "bo@lind.example"), "See you.\n555-123-4567",
                                          "2024-05-17T09:30:00Z", "AAMkOne")});
            // The second mail turns up in one search only, while the first is returned by all six.
            // Counting hits instead of ids would give far more than two mails.
            if (second && number == 2) {
                list.push_back(mail(sender("Bo Lind", "bo@lind.example"), "555-123-4567", "2024-05-18T09:30:00Z", "AAMkTwo"));
            }
            return mails(list);
        };
        const SourceOutcome outcome = M365MailSource(graph, us()).lookUp({handleFor("+15551234567")}, {});
        // A candidate at 0.25 is too weak to end the search, so every written form is tried.
        EXPECT_EQ(graph->calls.size(), 6u);
        const std::string evidence = "The number appears in a mail from Bo Lind on 2024-05-17";
        // One mail gives 0.25 however often it is found; the second id adds 0.05, which makes 0.3.
        // The evidence keeps the date of the first mail.
        EXPECT_EQ(outcome.candidates,
                  (std::vector<NameCandidate>{NameCandidate(
                      "+15551234567", "Bo Lind", ContactSourceID::m365Mail,
                      second ? evidence + " (and 1 more mail)" : evidence, second ? 0.3 : 0.25, false)}))
            << (second ? "two mails" : "one mail");
    }
}

TEST(M365MailSourceTest, TheSendersNameStandsOnlyForTheSendersOwnNumber) {
    struct Case {
        std::string label;
        std::string body;
        std::vector<std::pair<std::string, double>> expected;
    };
    // Anna is the sender in every case. Her name is offered at 0.25 when the number stands alone
    // or she calls it hers. Another person's name gets 0.45 on a dashed signature line, or above
    // the number at the end of a mail. The last two cases differ only in the text line before "Bo
    // Lind"; without it nobody is proposed. A business's number yields neither the business nor
    // Anna.
    const std::vector<Case> cases{
        {"the number alone under the text", "See you Tuesday.\n555-123-4567", {{"Anna Berg", 0.25}}},
        {"the writer's own cell", "my cell 555 123 4567", {{"Anna Berg", 0.25}}},
        {"a sentence that names another", "Call Oskar at 555 123 4567, he fixed our boiler.", {}},
        {"a signature line of another, with an em dash",
         "Ask him.\n\u2014 Oskar Lindqvist, +1 555 123 4567", {{"Oskar Lindqvist", 0.45}}},
        {"en dash", "\u2013 Oskar Lindqvist | 555-123-4567", {{"Oskar Lindqvist", 0.45}}},
        {"two hyphens", "-- Oskar Lindqvist, mobile: 555.123.4567", {{"Oskar Lindqvist", 0.45}}},
        {"a business's line", "Riverside Dental | 555-123-4567", {}},
        {"under a business's line in capitals", "Book here.\nSMILE CARE\n555-123-4567", {}},
        {"under another's name that ends the mail", "Ask him.\nBo Lind\n555-123-4567", {{"Bo Lind", 0.45}}},
        {"under another's name, not confirmed", "Bo Lind\n555-123-4567", {}},
    };
    for (const Case& c : cases) {
        const auto graph = std::make_shared<FakeGraph>();
        graph->answer = [&](const FakeGraph::Call&, int number) -> GraphJSON {
            // Only the first written form finds the mail. Each call would otherwise build a mail
            // with a fresh id, and the extra mails would raise the confidence above the values
            // listed.
            if (number > 1) return mails(json::array());
            return mails(json::array({mail(sender("Anna Berg", "anna@berg.example"), c.body)}));
        };
        const SourceOutcome outcome = M365MailSource(graph, us()).lookUp({handleFor("+15551234567")}, {});
        std::vector<std::pair<std::string, double>> found;
        // Evidence is left out of the comparison, so the cases pin down only who is proposed and
        // how strongly.
        for (const NameCandidate& candidate : outcome.candidates) found.emplace_back(candidate.name, candidate.confidence);
        EXPECT_EQ(found, c.expected) << c.label;
    }
}

TEST(M365ContactsSourceTest, ADisplayNameLongerThanANameIsNotOffered) {
    const auto graph = std::make_shared<FakeGraph>();
    // A name of exactly the maximum length is still accepted, so the limit is inclusive.
    const std::string longest(M365ContactsSource::maxNameLength, 'a');
    graph->answer = [&](const FakeGraph::Call&, int) {
        // This name has 5 + 300 = 305 characters. It is dropped as a whole and not cut to fit,
        // which leaves its number without a candidate.
        return page(json::array({contact("Anna " + std::string(300, 'x'), {"555-123-4567"}, json::array(), nullptr,
                                         json::array()),
                                 contact(longest, {"555-987-6543"}, json::array(), nullptr, json::array())}));
    };
    const SourceOutcome outcome =
        M365ContactsSource(graph, us()).lookUp({handleFor("+15551234567"), handleFor("+15559876543")}, {});
    ASSERT_EQ(outcome.candidates.size(), 1u);
    EXPECT_EQ(outcome.candidates[0].handleKey, "+15559876543");
    EXPECT_EQ(outcome.candidates[0].name, longest);
}

TEST(M365MailSourceTest, AddressesAreSearchedAsSenderThenRecipientWithApostrophesDoubledInTheFilter) {
    const auto graph = std::make_shared<FakeGraph>();
    graph->answer = [](const FakeGraph::Call&, int number) -> GraphJSON {
        // The sender's name here is just the address in other capitals. That is no name, so the
        // lookup has to go on to the recipient search.
        if (number == 1) return mails(json::array({json{{"from", sender("O'Neil@X.example", "o'neil@x.example")}}}));
        // Al is on the same mail under another address and must not be proposed. The two matching
        // entries, one from To and one from Cc, differ in case from each other but both match the
        // handle.
        return mails(json::array({json{{"toRecipients", json::array({sender("Pat O'Neil", "O'Neil@x.example"), sender("Al", "al@x.example")})},
                                       {"ccRecipients", json::array({sender("Patrick O'Neil", "o'neil@x.example")})},
                                       {"receivedDateTime", "2023-01-02T00:00:00Z"}}}));
    };
    const SourceOutcome outcome = M365MailSource(graph, us()).lookUp({handleFor("o'neil@x.example")}, {});
    ASSERT_EQ(graph->calls.size(), 2u);
    // In an OData filter the text sits between single quotes, so an apostrophe inside it is
    // written twice; undoubled it would end the text early.
    EXPECT_EQ(graph->calls[0].query, (QueryEncoding::Pairs{{"$filter", "from/emailAddress/address eq 'o''neil@x.example'"},
                                                           {"$select", "from,receivedDateTime"},
                                                           {"$top", "5"}}));
    // The search phrase is enclosed in double quotes instead, so here the apostrophe stays single.
    EXPECT_EQ(graph->calls[1].query, (QueryEncoding::Pairs{{"$search", "\"recipients:o'neil@x.example\""},
                                                           {"$select", "toRecipients,ccRecipients,receivedDateTime"},
                                                           {"$top", "10"}}));
    // "Pat" and "Patrick" are not treated as forms of one name, so both candidates stay and
    // neither is raised above 0.75.
    EXPECT_EQ(outcome.candidates,
              (std::vector<NameCandidate>{
                  NameCandidate("o'neil@x.example", "Pat O'Neil", ContactSourceID::m365Mail,
                                "Recipient name on a mail on 2023-01-02", 0.75, false),
                  NameCandidate("o'neil@x.example", "Patrick O'Neil", ContactSourceID::m365Mail,
                                "Recipient name on a mail on 2023-01-02", 0.75, false),
              }));
}

TEST(M365MailSourceTest, ARefusedFilterFallsBackToTheSenderSearchUnlessTheAddressHoldsAQuote) {
    // A double quote would close the phrase of a search early, which is why the second address may
    // only be used in the filter.
    for (const std::string address : {"ann@x.example", "a\"OR\"b@x.example"}) {
        const auto graph = std::make_shared<FakeGraph>();
        graph->answer = [](const FakeGraph::Call&, int number) -> GraphJSON {
            if (number == 1) throw GraphError::http(400, "BadRequest");
            return mails(json::array({mail(sender("Ann Berg", "Ann@X.example"), "")}));
        };
        // The identity is set directly as a mail address, so the test does not depend on how the
        // normalizer reads an address containing quotes.
        const EnrichmentHandle handle{.key = address, .address = address, .identity = HandleIdentity::email(address), .handleIDs = {1}};
        const SourceOutcome outcome = M365MailSource(graph, us()).lookUp({handle}, {});
        // The refused filter does not make the lookup fail, even for the address that has no
        // fallback.
        EXPECT_EQ(outcome.status, SourceStatus::ran());
        if (address.find('"') == std::string::npos) {
            // The sender search finds a name, so no recipient search follows. The match ignores
            // the capitals in the returned address.
            ASSERT_EQ(graph->calls.size(), 2u);
            EXPECT_EQ(graph->calls[1].query.front(), (std::pair<std::string, std::string>{"$search", "\"from:ann@x.example\""}));
            ASSERT_EQ(outcome.candidates.size(), 1u);
            EXPECT_EQ(outcome.candidates[0].confidence, 0.8);
        } else {
            // Only the filter, whose quoting holds: no phrase search is built from the address.
            ASSERT_EQ(graph->calls.size(), 1u);
            EXPECT_TRUE(outcome.candidates.empty());
        }
    }
}

TEST(M365MailSourceTest, MergeRaisesTheLeadOfEachCompatibleGroup) {
    const auto make = [](const std::string& name, double confidence) {
        return NameCandidate("k", name, ContactSourceID::m365Mail, "e", confidence, false);
    };
    struct Case {
        std::vector<NameCandidate> given;
        std::vector<std::pair<std::string, double>> expected;
        std::vector<std::string> evidence;
    };
    // The strongest candidate leads its group and each further mail adds 0.05, up to 0.85. Two
    // more mails lift 0.45 to 0.55; four more would lift 0.7 to 0.9, so the cap applies. A bare
    // "Ann" joins "Ann Berg", but "Ann Berg" and "Ann Lind" contradict each other and stay
    // separate, unraised.
    const std::vector<Case> cases{
        {{make("Ann Berg", 0.45)}, {{"Ann Berg", 0.45}}, {"e"}},
        {{make("Ann Berg", 0.45), make("Ann", 0.25), make("Ann Berg", 0.45)}, {{"Ann Berg", 0.55}}, {"e (and 2 more mails)"}},
        {{make("Bo", 0.25), make("Bo Lind", 0.7), make("Bo Lind", 0.45), make("Bo", 0.25), make("Bo Lind", 0.7)},
         {{"Bo Lind", 0.85}}, {"e (and 4 more mails)"}},
        {{make("Cy Park", 0.8), make("Cy Park", 0.8)}, {{"Cy Park", 0.85}}, {"e (and 1 more mail)"}},
        {{make("Ann Berg", 0.45), make("Ann Lind", 0.45)}, {{"Ann Berg", 0.45}, {"Ann Lind", 0.45}}, {"e", "e"}},
    };
    for (const Case& c : cases) {
        const auto merged = M365MailSource::merge(c.given);
        // The loop indexes the expected names and the evidence by the same position, so each case
        // must list as many of one as of the other.
        ASSERT_EQ(merged.size(), c.expected.size());
        for (std::size_t i = 0; i < merged.size(); ++i) {
            EXPECT_EQ(merged[i].name, c.expected[i].first);
            // Adding steps of 0.05 in floating point need not give exactly the decimal written in
            // the case, hence the tolerance.
            EXPECT_NEAR(merged[i].confidence, c.expected[i].second, 1e-12);
            EXPECT_EQ(merged[i].evidence, c.evidence[i]);
        }
    }
}

TEST(M365MailSourceTest, FailuresAndStopsKeepTheCandidatesOfFinishedHandles) {
    // "12345" is neither searched by address nor by number and sends no request. It is part of the
    // 6 in the messages but not of the looked-up count.
    std::vector<EnrichmentHandle> handles{handleFor("a@x.example"), handleFor("b@x.example"), handleFor("12345"),
                                          handleFor("c@x.example"), handleFor("d@x.example"), handleFor("e@x.example")};
    const auto answering = [](const FakeGraph::Call& call, int) {
        // Cuts the address out of the filter: the text up to and including the opening quote is 30
        // characters long, and each searched address here has 11. A change to the filter's wording
        // or to these addresses must change both numbers.
        const std::string address = call.query.front().second.substr(30, 11);
        return mails(json::array({mail(sender("Ann Berg", address), "")}));
    };
    struct Case {
        std::function<void(int, std::stop_source&)> beforeAnswer;
        SourceStatus expected;
        std::size_t candidates;
        std::int64_t lookedUp;
    };
    // With "12345" skipped, request 4 belongs to d: a, b and c keep their candidates, and d counts
    // as looked up though it failed, giving 3 and 4. A refusal on the first request gives 0 and 1.
    // A stop requested during the second request lets that answer be used, so b is finished and
    // both numbers are 2.
    const std::vector<Case> cases{
        {[](int number, std::stop_source&) { if (number == 4) throw GraphError::requestBudgetExhausted(); },
         SourceStatus::failed("Microsoft 365 mail search ended after 4 of 6 addresses: this pass has used all the requests "
                              "it may make; look again to go on."),
         3, 4},
        {[](int number, std::stop_source&) { if (number == 1) throw GraphError::forbidden("ErrorAccessDenied"); },
         SourceStatus::permissionNotGranted("Microsoft 365 mail could not be searched: this app registration is not granted "
                                            "Mail.Read (ErrorAccessDenied); ask your Microsoft 365 administrator to grant "
                                            "it."),
         0, 1},
        {[](int number, std::stop_source& stop) { if (number == 2) stop.request_stop(); },
         SourceStatus::failed("Microsoft 365 mail search ended after 2 of 6 addresses because the pass was stopped; look "
                              "again to do the rest."),
         2, 2},
    };
    for (const Case& c : cases) {
        std::stop_source stop;
        const auto graph = std::make_shared<FakeGraph>();
        graph->answer = [&](const FakeGraph::Call& call, int number) {
            // Runs first, so it can throw in place of an answer or request the stop while the
            // request is still under way.
            c.beforeAnswer(number, stop);
            return answering(call, number);
        };
        const SourceOutcome outcome = M365MailSource(graph, us()).lookUp(handles, stop.get_token());
        EXPECT_EQ(outcome.status, c.expected);
        EXPECT_EQ(outcome.candidates.size(), c.candidates);
        EXPECT_EQ(outcome.handlesLookedUp, c.lookedUp);
        // Failed requests are included on both sides of this comparison.
        EXPECT_EQ(outcome.requests, static_cast<std::int64_t>(graph->calls.size()));
    }
    const auto graph = std::make_shared<FakeGraph>();
    // A handle that cannot be searched leads to no request at all, and it is not reported as
    // looked up.
    const SourceOutcome none = M365MailSource(graph, us()).lookUp({handleFor("12345")}, {});
    EXPECT_EQ(none.handlesLookedUp, 0);
    EXPECT_TRUE(graph->calls.empty());
}

}  // namespace
}  // namespace cobaltmere::enrichment
