/*
 * Gathers the statuses that sources give when they cannot run or finish, and checks their kind and
 * wording. Folder, model and throwing sources are driven into failure by a missing path, a stop
 * request, a failing transport or an exception, while Graph errors are turned into statuses
 * directly through GraphFailureText. All of these become labelled rows that the first test holds
 * to general rules of form. The two tests after it compare exact statuses, so a change of wording
 * has to be made there as well.
 */
#include "Enrichment/EnrichmentRunner.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Sources/AddressBookSources.h"
#include "Enrichment/Sources/GraphFailureText.h"
#include "Enrichment/Sources/LLMSource.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Every place's reasons for not running, or not finishing, read as the owner reads them: one
// sentence that starts with a capital, says what to do, and speaks of a permission only where
// a permission was asked for.
namespace cobaltmere::enrichment {
namespace {

using testsupport::TempDirectory;
using namespace std::chrono_literals;

const messagesource::PhoneNumberNormalizer placeNormalizer("1");

// The state is a label for failure messages; the checks read the status and the permission flag.
struct Row {
    std::string state;
    SourceStatus status;
    // The place asked a permission of someone (an administrator's grant of Microsoft 365).
    bool askedPermission = false;
};

// A model endpoint that fails every request: with no answer, or with a status.
class FailingTransport final : public HTTPTransport {
public:
    // A status of 0 stands for no answer at all; other values come back as an HTTP status.
    explicit FailingTransport(int status) : status_(status) {}
    HTTPResponse send(const HTTPRequest&, std::stop_token) override {
        // A failed connection is an exception, not a response, so this takes a different path
        // through the caller than an error status does.
        if (status_ == 0) throw HTTPTransportError(HTTPTransportError::Kind::couldNotConnect, "connection refused");
        HTTPResponse response;
        response.status = status_;
        // The body stays empty, so the reason has to be worded without any error text from the
        // endpoint.
        return response;
    }

private:
    int status_;
};

// Throws a plain runtime_error instead of returning a status. Its text is the one the first test
// searches for in the reasons, so the two must be changed together.
class ThrowingPlace final : public ContactSource {
public:
    ContactSourceID id() const override { return ContactSourceID::macContacts; }
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>&, std::stop_token) override {
        throw std::runtime_error("private detail");
    }
};

std::vector<Row> everyPlacesRefusals() {
    std::vector<Row> rows;
    const std::vector<EnrichmentHandle> handles{
        {"+14155550100", "+14155550100", placeNormalizer.identity("+14155550100"), {1}}};

    // The contacts folder: none chosen, gone, unreadable while read, stopped.
    TempDirectory folder;
    // Builds a new store and source for each state, so one failure cannot colour the next. The
    // default stop token has no source behind it and therefore never asks for a stop.
    const auto folderStatus = [&](std::optional<std::filesystem::path> path, std::stop_token stop = {}) {
        return MacContactsSource(std::make_shared<VCardFolderContactStore>(std::move(path)), placeNormalizer, true)
            .lookUp(handles, stop)
            .status;
    };
    rows.push_back({"contacts folder, none chosen", folderStatus(std::nullopt)});
    // The path is set but nothing was created there, which is a different state from having no
    // path.
    rows.push_back({"contacts folder, missing", folderStatus(folder / "gone")});
    // The card carries the number of the handle, so the stopped row has a folder with a matching
    // contact in it, and its refusal comes from the stop and not from a lack of data.
    testsupport::writeFile(folder / "book.vcf", "BEGIN:VCARD\nFN:Anna\nTEL:+14155550100\nEND:VCARD\n");
    std::stop_source stop;
    // Requested before the lookup starts, so the result does not depend on timing.
    stop.request_stop();
    rows.push_back({"contacts folder, stopped", folderStatus(folder.path(), stop.get_token())});
    // The folder is not really made unreadable here; the store's own failure text is wrapped in a
    // failed status, which puts its wording under the same rules.
    rows.push_back({"contacts folder, unreadable", SourceStatus::failed(VCardFolderContactStore(folder.path()).readFailure())});

    // Microsoft 365 contacts and mail, for every way Graph fails.
    const std::vector<GraphError> errors{
        GraphError::forbidden("ErrorAccessDenied"),
        GraphError::forbidden(""),
        GraphError::throttled(4),
        GraphError::http(500, "UnknownError"),
        GraphError::http(503, ""),
        GraphError::http(200, std::string(GraphError::unreadableJSON)),
        GraphError::http(404, std::string(GraphError::noErrorCode)),
        GraphError::transport("Could not resolve host (6)"),
        GraphError::auth(GraphAuthError::notSignedIn()),
        GraphError::auth(GraphAuthError::tokenRequestFailed(400, "invalid_grant", "AADSTS70008: expired (for good)")),
        GraphError::auth(GraphAuthError::authorizationDenied("access_denied")),
        GraphError::auth(GraphAuthError::tokenRequestFailed(500, std::string(GraphAuthError::noCode), "")),
        GraphError::auth(GraphAuthError::tokenRequestFailed(0, std::string(GraphAuthError::noAnswerCode), "timed out")),
        GraphError::unauthorized(),
        GraphError::requestBudgetExhausted(),
        GraphError::invalidNextLink(),
    };
    // Each of the 16 errors gives two rows, one for contacts and one for mail, because the text
    // depends on the source and on the permission named. Some errors carry an empty code or a
    // detail with its own brackets, which is what the bracket checks in the first test are there
    // to catch.
    for (const GraphError& error : errors) {
        // Of these errors, only the forbidden kind may speak of a permission. A denied
        // authorization or an unauthorized answer must be worded in another way.
        const bool forbidden = error.kind() == GraphError::Kind::forbidden;
        rows.push_back({"Microsoft 365 contacts, " + error.description(),
                        GraphFailureText::status(ContactSourceID::m365Contacts, error, "Contacts.Read"), forbidden});
        // Mail passes two more numbers than contacts, so the wording that takes them is held to
        // the same rules.
        rows.push_back({"Microsoft 365 mail, " + error.description(),
                        GraphFailureText::status(ContactSourceID::m365Mail, error, "Mail.Read", 3, 10), forbidden});
    }
    rows.push_back({"Microsoft 365 mail, stopped", GraphFailureText::stopped(ContactSourceID::m365Mail, 1, 1)});

    // The language model: no answer, and an error status.
    const std::map<std::string, std::vector<ConversationLine>> windows{
        {"+14155550100", {{false, "Hi, it's Ann"}, {true, "Hi Ann"}}}};
    // 0 makes the transport throw, while 401 and 500 come back as responses, so both ways of
    // failing are covered.
    for (const int status : {0, 401, 500}) {
        LLMSource place(LLMConfiguration("https://models.example.com/v1", "llama3", std::nullopt, 30), windows,
                        std::make_shared<FailingTransport>(status), std::make_shared<MemoryEnrichmentLog>());
        rows.push_back({"language model, status " + std::to_string(status), place.lookUp(handles, {}).status});
    }

    // Any place that throws.
    rows.push_back({"a place that throws",
                    EnrichmentRunner::lookUp(std::make_shared<ThrowingPlace>(), handles, 1000ms, {})->status});
    return rows;
}

// The empty check comes first because front() on an empty string is undefined. Only the ASCII
// letters A to Z count, whatever the locale.
bool startsWithCapital(const std::string& text) { return !text.empty() && text.front() >= 'A' && text.front() <= 'Z'; }

// What to do follows a semicolon, opens the sentence, or is the place to go in Settings.
bool saysWhatToDo(const std::string& text) {
    // Matched with their capital and only at the start, so a verb later in the sentence counts
    // only when a semicolon or the Settings path is there too.
    for (const char* verb : {"Sign in", "Fill in", "Choose", "Check", "Ask"}) {
        if (text.starts_with(verb)) return true;
    }
    // "No contacts folder is chosen (Settings › Names)." passes by the Settings path alone, as it
    // has neither an opening verb nor a semicolon.
    return text.find("; ") != std::string::npos || text.find("(Settings \u203A Names)") != std::string::npos;
}

TEST(PlaceStatus, EveryReasonIsOnePlainSentenceThatSaysWhatToDo) {
    for (const Row& row : everyPlacesRefusals()) {
        // Adds the row's label to the failures below, since many rows share the same checks. The
        // checks are EXPECTs, so one bad reason does not hide the others.
        SCOPED_TRACE(row.state);
        const std::string& reason = row.status.reason();
        EXPECT_NE(row.status.kind(), SourceStatus::Kind::ran);
        EXPECT_TRUE(startsWithCapital(reason)) << reason;
        EXPECT_TRUE(reason.ends_with(".")) << reason;
        // One sentence: no full stop inside it, no fragment joined to another.
        EXPECT_EQ(reason.find(". "), std::string::npos) << reason;
        EXPECT_TRUE(saysWhatToDo(reason)) << reason;
        // A detail such as "expired (for good)" placed inside another pair of brackets would end
        // in "))". An empty code would leave "()" when it stands alone, or ", )" after a status,
        // as in "(HTTP 503, )".
        EXPECT_EQ(reason.find("))"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("()"), std::string::npos) << reason;
        EXPECT_EQ(reason.find(", )"), std::string::npos) << reason;
        // Compares two truth values, so it fails both ways: a permission status where none was
        // asked for, and some other status where one was.
        EXPECT_EQ(row.status.kind() == SourceStatus::Kind::permissionNotGranted, row.askedPermission) << reason;
        if (!row.askedPermission) {
            // The first letter is left off so that "Permission" and "permission" are both found.
            EXPECT_EQ(reason.find("ermission"), std::string::npos) << reason;
        }
        // Nothing of the failure's private detail.
        EXPECT_EQ(reason.find("private detail"), std::string::npos) << reason;
    }
}

// What Graph answered, said as what happened: a 200 is never called an error, a status of 500 or
// more is the service's own problem, a stand-in for a missing code is never shown, and a paging
// link refused for its port is not said to go to another host.
TEST(PlaceStatus, GraphFailuresSayWhatHappened) {
    // The opening shared by all the expected texts below; the cases add what happened and what to
    // do.
    const std::string contacts = "Microsoft 365 contacts could not be read: ";
    // Pairs an error with the full status expected for it. The sign-in cases show how the kind is
    // chosen: a refused renewal (HTTP 400) is unavailable, because the owner must sign in again,
    // while a 500 or no answer is failed and asks to look again. A real code is kept in the
    // brackets, as in "(HTTP 502, UnknownError)", whereas noErrorCode leaves "(HTTP 500)".
    const struct {
        GraphError error;
        SourceStatus expected;
    } cases[] = {
        {GraphError::http(200, std::string(GraphError::unreadableJSON)),
         SourceStatus::failed(contacts + "Microsoft 365 answered, but its reply could not be read; look again later.")},
        {GraphError::http(204, std::string(GraphError::noErrorCode)),
         SourceStatus::failed(contacts + "Microsoft 365 answered, but its reply could not be read; look again later.")},
        {GraphError::http(500, std::string(GraphError::noErrorCode)),
         SourceStatus::failed(contacts + "Microsoft 365 had a problem on its side (HTTP 500); look again later.")},
        {GraphError::http(502, "UnknownError"),
         SourceStatus::failed(contacts + "Microsoft 365 had a problem on its side (HTTP 502, UnknownError); look again "
                                         "later.")},
        {GraphError::http(404, "ErrorItemNotFound"),
         SourceStatus::failed(contacts + "Microsoft 365 refused the request (HTTP 404, ErrorItemNotFound); look again "
                                         "later.")},
        {GraphError::forbidden(std::string(GraphError::noErrorCode)),
         SourceStatus::permissionNotGranted(contacts + "this app registration is not granted Contacts.Read; ask your "
                                                       "Microsoft 365 administrator to grant it.")},
        {GraphError::invalidNextLink("graph.example.com"),
         SourceStatus::failed(contacts + "Microsoft 365 sent a link to the next page that leads away from Microsoft "
                                         "Graph; look again later.")},
        {GraphError::auth(GraphAuthError::tokenRequestFailed(500, std::string(GraphAuthError::noCode), "")),
         SourceStatus::failed(contacts + "Microsoft 365's sign-in service had a problem on its side (HTTP 500); look "
                                         "again later.")},
        {GraphError::auth(GraphAuthError::tokenRequestFailed(0, std::string(GraphAuthError::noAnswerCode), "timed out")),
         SourceStatus::failed(contacts + "Microsoft 365's sign-in service could not be reached; check the network "
                                         "connection and look again.")},
        {GraphError::auth(GraphAuthError::tokenRequestFailed(400, std::string(GraphAuthError::noCode), "")),
         SourceStatus::unavailable(contacts + "Microsoft 365 refused to renew the sign-in (HTTP 400); sign in again "
                                              "(Settings \u203A Names).")},
        {GraphError::auth(GraphAuthError::tokenRequestFailed(400, "invalid_grant", "AADSTS70008: expired")),
         SourceStatus::unavailable(contacts + "Microsoft 365 refused to renew the sign-in (HTTP 400, invalid_grant); "
                                              "sign in again (Settings \u203A Names).")},
    };
    for (const auto& c : cases) {
        // Compares whole statuses, so the right words under the wrong kind still fail. The
        // description is there only to name the case in a failure message.
        EXPECT_EQ(GraphFailureText::status(ContactSourceID::m365Contacts, c.error, "Contacts.Read"), c.expected)
            << c.error.description();
    }
}

// No handles are passed, so a missing folder must be reported even when there is nobody to look
// up.
TEST(PlaceStatus, NoFolderChosenSaysJustThat) {
    const auto status =
        MacContactsSource(std::make_shared<VCardFolderContactStore>(std::nullopt), placeNormalizer, true)
            .lookUp({}, {})
            .status;
    // The kind is unavailable, not failed, and the text has no "could not be read" opening, since
    // no read was tried.
    EXPECT_EQ(status, SourceStatus::unavailable("No contacts folder is chosen (Settings \u203A Names)."));
}

}  // namespace
}  // namespace cobaltmere::enrichment
