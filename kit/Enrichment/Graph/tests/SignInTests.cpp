/*
 * Pins what the sign-in code produces: tenant checks, endpoint URLs, parsed token answers, expiry
 * times, refusal errors, PKCE values and the sentences for errors. HTTP answers are built in
 * memory and handed straight to the parser, so these tests contact no sign-in server. Several
 * tests walk a table of inputs and expected results. Refusals are caught with thrown<> and then
 * compared both as values and as text, because callers can depend on either. The tests share no
 * state, so their order does not matter.
 */
#include "Enrichment/Graph/Authority.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Graph/PKCE.h"
#include "Enrichment/Network/GraphReading.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using testsupport::thrown;

// The tenant becomes a path segment of the sign-in URLs, so a slash, a percent escape, a space or
// a line break in it could change the request. The accepted rows use letters, digits, dots and
// hyphens. The two long rows fix the length limit: 128 characters pass and 129 do not, while the
// empty string is refused at the other end.
TEST(Authority, ValidTenantAcceptsDirectoryNamesAndNothingElse) {
    const struct {
        std::string tenant;
        bool valid;
    } cases[] = {
        {"72f988bf-86f1-41af-91ab-2d7cd011db47", true},
        {"contoso.onmicrosoft.com", true},
        {"common", true},
        {std::string(128, 'a'), true},
        {"", false},
        {std::string(129, 'a'), false},
        {"con toso", false},
        {"contoso/x", false},
        {"con_toso", false},
        {"con%2Ftoso", false},
        {"contoso\r\nHost: evil", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Authority::validTenant(c.tenant), c.valid) << c.tenant;
}

TEST(Authority, EndpointsFollowTheAuthority) {
    EXPECT_EQ(Authority::tokenURL("contoso.com"), "https://login.microsoftonline.com/contoso.com/oauth2/v2.0/token");
    EXPECT_EQ(Authority::authorizeURL("contoso.com"),
              "https://login.microsoftonline.com/contoso.com/oauth2/v2.0/authorize");
    const GraphEndpoints fake{"http://127.0.0.1:4000", "http://127.0.0.1:4000"};
    EXPECT_EQ(Authority::tokenURL("t", fake), "http://127.0.0.1:4000/t/oauth2/v2.0/token");
    EXPECT_EQ(GraphEndpoints::publicCloud().authorityHost(), "login.microsoftonline.com");
    EXPECT_EQ(GraphEndpoints::publicCloud().graphBase(), "https://graph.microsoft.com/v1.0");
    EXPECT_EQ(DelegatedAuthConfiguration::defaultRedirectURI(), "msauth.app.cobaltmere.Cobaltmere://auth");
    // Vectors compare element by element, so the order of the scopes is pinned along with their
    // names.
    EXPECT_EQ(DelegatedAuthConfiguration::defaultScopes(),
              (std::vector<std::string>{"offline_access", "Contacts.Read", "Mail.Read", "User.Read"}));
}

// The expected outcome of a successful answer in plain types, so that a table row can be written
// without wrapping its tokens as secrets.
struct Parsed {
    std::string access;
    // Empty when the answer has no refresh token or gives one that is not a string, as in the row
    // with the number 7.
    std::optional<std::string> refresh;
    double expiresIn;
};

// Only the access token is required for success; the other fields degrade. A lifetime may be a
// number or a numeric string, so "4000" reads as 4000, while "soon" or no value at all gives 3600
// seconds. The largest lifetime accepted is 31536000 seconds, which is 365 days of 86400; one
// second more falls back to 3600 instead of being clamped to the limit.
TEST(Authority, ReadsSuccessfulTokenAnswers) {
    const struct {
        std::string body;
        Parsed expected;
    } cases[] = {
        {R"({"access_token":"A","refresh_token":"R","expires_in":3599})", {"A", "R", 3599}},
        {R"({"access_token":"A","expires_in":"4000"})", {"A", std::nullopt, 4000}},
        {R"({"access_token":"A","expires_in":1.5})", {"A", std::nullopt, 1.5}},
        {R"({"access_token":"A","expires_in":"soon"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","refresh_token":7})", {"A", std::nullopt, 3600}},
        // Lifetimes the clock cannot take fall back to an hour.
        {R"({"access_token":"A","expires_in":"nan"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":"inf"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":"-inf"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":1e308})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":"1e308"})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":31536001})", {"A", std::nullopt, 3600}},
        {R"({"access_token":"A","expires_in":31536000})", {"A", std::nullopt, 31536000}},
    };
    for (const auto& c : cases) {
        const TokenResponse tokens = Authority::parseTokenResponse(HTTPResponse(200, {}, c.body), std::nullopt);
        EXPECT_EQ(tokens.accessToken.exposed(), c.expected.access) << c.body;
        // Unwraps the optional secret into an optional string, so that an absent refresh token is
        // told apart from an empty one.
        EXPECT_EQ(tokens.refreshToken ? std::optional<std::string>(tokens.refreshToken->exposed()) : std::nullopt,
                  c.expected.refresh)
            << c.body;
        // Exact equality of doubles is fine here, because whole seconds and 1.5 have exact binary
        // forms.
        EXPECT_EQ(tokens.expiresIn, c.expected.expiresIn) << c.body;
    }
}

// The margin of 120 seconds makes a token count as expired before the server refuses it: 3600 -
// 120 = 3480. A lifetime shorter than the margin would land in the past (100 - 120 = -20), so it
// is held at now. The value 1e308 is treated as the default hour before any clock arithmetic,
// since converting it to clock ticks would overflow.
TEST(Authority, ExpiryIsTwoMinutesEarlyAndNeverOverflows) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(Authority::expiryDate(now, 3600), now + std::chrono::seconds(3480));
    EXPECT_EQ(Authority::expiryDate(now, 100), now);
    EXPECT_EQ(Authority::expiryDate(now, 1e308), now + std::chrono::seconds(3480));
}

// Anything but status 200 is a failed token request, even a 201 that carries a token; a 200
// without a usable access token is an invalid response instead. With no error code in the body,
// the code becomes "error" and the detail stays empty. The detail is the first line with content,
// so leading breaks are skipped, and U+2028 and U+0085 end a line too. It is cut to 200
// characters.
TEST(Authority, RefusalsCarryCodeAndFirstLineWithSecretsRedacted) {
    const std::string secret = "s3cr3t-client-value";
    const std::string longLine(250, 'x');
    const struct {
        int status;
        std::string body;
        // The client secret to hide in the code and the detail. The three-letter "abc" row shows
        // that a very short secret is not replaced, which keeps ordinary words in the message
        // readable.
        std::optional<std::string> redacting;
        GraphAuthError expected;
        // The sentence expected from description(); an empty string means the row does not check
        // it.
        std::string text;
    } cases[] = {
        {400, "", std::nullopt, GraphAuthError::tokenRequestFailed(400, "error", ""),
         "the token request failed (HTTP 400)"},
        {503, "", std::nullopt, GraphAuthError::tokenRequestFailed(503, "error", ""),
         "Microsoft 365's sign-in service had a problem on its side (HTTP 503)"},
        {401, R"({"error":"invalid_client","error_description":"\n\r\nAADSTS7000215: bad secret.\r\nTrace ID: 1"})",
         std::nullopt, GraphAuthError::tokenRequestFailed(401, "invalid_client", "AADSTS7000215: bad secret."),
         "the token request failed (HTTP 401, invalid_client): AADSTS7000215: bad secret."},
        {400, R"({"error":"e","error_description":"one\u2028two"})", std::nullopt,
         GraphAuthError::tokenRequestFailed(400, "e", "one"), ""},
        {400, R"({"error":"e","error_description":"one\u0085two"})", std::nullopt,
         GraphAuthError::tokenRequestFailed(400, "e", "one"), ""},
        {400, R"({"error":"e","error_description":")" + longLine + "\"}", std::nullopt,
         GraphAuthError::tokenRequestFailed(400, "e", std::string(200, 'x')), ""},
        {400, R"({"error":"e","error_description":"key s3cr3t-client-value refused"})", secret,
         GraphAuthError::tokenRequestFailed(400, "e", "key <redacted> refused"), ""},
        {400, R"({"error":"e","error_description":"key abc refused"})", std::string("abc"),
         GraphAuthError::tokenRequestFailed(400, "e", "key abc refused"), ""},
        {400, R"({"error":"s3cr3t-client-value"})", secret, GraphAuthError::tokenRequestFailed(400, "<redacted>", ""), ""},
        {201, R"({"access_token":"A"})", std::nullopt, GraphAuthError::tokenRequestFailed(201, "error", ""), ""},
        {200, R"({"access_token":""})", std::nullopt, GraphAuthError::invalidTokenResponse(), ""},
        {200, R"({"token_type":"Bearer"})", std::nullopt, GraphAuthError::invalidTokenResponse(), ""},
        {200, R"({"access_token":12})", std::nullopt, GraphAuthError::invalidTokenResponse(), ""},
        {200, "<html>", std::nullopt, GraphAuthError::invalidTokenResponse(), ""},
        {200, R"(["access_token"])", std::nullopt, GraphAuthError::invalidTokenResponse(), ""},
    };
    for (const auto& c : cases) {
        // Secrets are wrapped here, at the last moment, so that the table can hold plain strings.
        const std::optional<Secret> redacting = c.redacting ? std::optional<Secret>(Secret(*c.redacting)) : std::nullopt;
        const auto error = thrown<GraphAuthError>(
            [&] { Authority::parseTokenResponse(HTTPResponse(c.status, {}, c.body), redacting); });
        EXPECT_EQ(error, c.expected) << c.body << " gave " << error.what();
        if (!c.text.empty()) {
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

// Proves that redaction runs before the cut. The secret has 20 characters and starts after 195
// letters, so cutting at 200 first would leave "SECRE", which no longer matches the whole secret
// and would stay in the message. Redacting first puts the ten characters of "<redacted>" there,
// and the cut then keeps five of them, "<reda".
TEST(Authority, ASecretAcrossTheCutIsRedactedWhole) {
    const std::string secret = "SECRETVALUE123456789";
    const std::string description = std::string(195, 'a') + secret + " tail";
    const auto error = thrown<GraphAuthError>([&] {
        // The description is pasted into the JSON unescaped, which works because it holds just
        // letters, digits and a space.
        Authority::parseTokenResponse(HTTPResponse(400, {}, R"({"error":"e","error_description":")" + description + "\"}"),
                                      Secret(secret));
    });
    EXPECT_EQ(error.detail(), std::string(195, 'a') + "<reda");
    EXPECT_EQ(error.detail().find("SECRE"), std::string::npos);
    // The text of what() is checked as well, since it is what ends up in logs and test output.
    EXPECT_EQ(std::string(error.what()).find("SECRE"), std::string::npos);
}

// The limit counts characters as a reader sees them, not bytes or code points. Here the kept text
// has 200 characters but 201 code points and 202 bytes; counting either of those would strip or
// split the accent.
TEST(Authority, TheCutKeepsWholeCharacters) {
    // 199 letters, then "é" spelt as e and a combining accent: the 200th character is both.
    const std::string description = std::string(199, 'a') + "e\xCC\x81" + "zzz";
    const auto error = thrown<GraphAuthError>([&] {
        Authority::parseTokenResponse(HTTPResponse(400, {}, R"({"error":"e","error_description":")" + description + "\"}"),
                                      std::nullopt);
    });
    EXPECT_EQ(error.detail(), std::string(199, 'a') + "e\xCC\x81");
}

// A verifier is 32 random bytes in unpadded base64url: 256 bits at 6 bits a character need 43
// characters, and zero bytes encode as 'A'. The byte source is a parameter, so fixed bytes can
// give a known result.
TEST(PKCE, VerifiersAndChallengesMatchTheStandard) {
    EXPECT_EQ(PKCE::makeVerifier([](std::size_t count) { return std::vector<std::uint8_t>(count, 0); }),
              std::string(43, 'A'));
    // RFC 7636, appendix B.
    EXPECT_EQ(PKCE::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::vector<std::uint8_t> rfcBytes{116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                             22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    EXPECT_EQ(PKCE::makeVerifier([&](std::size_t) { return rfcBytes; }), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The bits of fb ff fe split into 62, 63, 63, 62, which exercises both characters that differ
    // from plain base64: '-' for 62 and '_' for 63.
    EXPECT_EQ(PKCE::base64URL(std::vector<std::uint8_t>{0xfb, 0xff, 0xfe}), "-__-");
    // Plain base64 would write "YQ=="; the padding is dropped.
    EXPECT_EQ(PKCE::base64URL(std::vector<std::uint8_t>{'a'}), "YQ");

    const std::string verifier = PKCE::makeVerifier(PKCE::systemRandomBytes);
    EXPECT_EQ(verifier.size(), 43u);
    // Two draws of 256 random bits are practically certain to differ, so equality here means the
    // source repeats itself.
    EXPECT_NE(verifier, PKCE::makeVerifier(PKCE::systemRandomBytes));
    const std::string challenge = PKCE::challenge(verifier);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos);
    // A source that returns one byte too few must throw, not yield a shorter and weaker verifier.
    EXPECT_THROW(PKCE::makeVerifier([](std::size_t) { return std::vector<std::uint8_t>(31, 1); }), std::runtime_error);
}

TEST(GraphErrors, EverySentence) {
    // Both columns are plain strings, so the text from what() is copied while its temporary error
    // still exists. The first row compares just the first 68 characters, up to "(run", and leaves
    // the rest of that sentence free to change. For failed token requests the status picks the
    // wording: 0 means no answer came, 201 an unreadable reply, and 500 a fault on the service's
    // side, where the error code is left out.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {GraphAuthError::missingEnvironment({"GRAPH_TENANT_ID", "GRAPH_CLIENT_ID"}).description().substr(0, 68),
         "missing environment variables: GRAPH_TENANT_ID, GRAPH_CLIENT_ID (run"},
        {GraphAuthError::invalidConfiguration("redirect URI").description(),
         "invalid Microsoft 365 configuration: redirect URI"},
        {GraphAuthError::tokenRequestFailed(400, "invalid_grant", "AADSTS70008: expired").description(),
         "the token request failed (HTTP 400, invalid_grant): AADSTS70008: expired"},
        {GraphAuthError::tokenRequestFailed(400, "error", "").description(), "the token request failed (HTTP 400)"},
        {GraphAuthError::tokenRequestFailed(500, "error", "").description(),
         "Microsoft 365's sign-in service had a problem on its side (HTTP 500)"},
        {GraphAuthError::tokenRequestFailed(500, "server_error", "AADSTS90033: busy").description(),
         "Microsoft 365's sign-in service had a problem on its side (HTTP 500): AADSTS90033: busy"},
        {GraphAuthError::tokenRequestFailed(201, "error", "").description(),
         "the token request was answered, but its reply could not be read (HTTP 201)"},
        {GraphAuthError::tokenRequestFailed(0, "transport", "Could not resolve host").description(),
         "the token request got no answer: Could not resolve host"},
        {GraphAuthError::authorizationDenied("access_denied").description(), "Microsoft 365 refused the sign-in (access_denied)"},
        {GraphAuthError::invalidTokenResponse().description(), "the token response could not be read"},
        {GraphAuthError::notSignedIn().description(), "not signed in to Microsoft 365"},
        {GraphAuthError::signInCancelled().description(), "sign-in was cancelled"},
        {GraphAuthError::stateMismatch().description(),
         "the sign-in response did not match the request (state mismatch); nothing was stored"},
        {GraphError::forbidden("ErrorAccessDenied").what(), "Microsoft 365 refused access (HTTP 403, ErrorAccessDenied)"},
        {GraphError::throttled(5).what(), "Microsoft 365 kept throttling (HTTP 429) after 5 attempts"},
        {GraphError::http(204, "no error code").what(), "Microsoft 365 returned HTTP 204 (no error code)"},
        {GraphError::transport("cancelled").what(), "the request did not complete: cancelled"},
        {GraphError::auth(GraphAuthError::notSignedIn()).what(), "not signed in to Microsoft 365"},
        {GraphError::unauthorized().what(), "Microsoft 365 did not accept the token (HTTP 401)"},
        {GraphError::requestBudgetExhausted().what(), "the request budget for this run is spent"},
        {GraphError::invalidNextLink().what(), "Microsoft 365 returned a paging link outside graph.microsoft.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace cobaltmere::enrichment
