/*
 * Checks how a message's body is settled from two possible sources, a plain text column and an
 * archived attributed body, and how the result is cut into text and attachment parts. Small
 * builders make attributed strings and expected parts, and most tests hand the resolver a fake
 * decoder with a fixed answer, so decoding itself plays no role in them. The last test instead
 * passes archive bytes straight to the resolver for deleted parts. Tables of cases attach the case
 * name to each check, since a failed expectation does not stop the loop. Offsets and lengths count
 * UTF-16 code units throughout.
 */
#include "MessageSource/Body/BodyResolver.h"

#include "TestSupport/TypedstreamWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cobaltmere::messagesource {
namespace {

using Kind = MessagePart::Kind;

// SHA-256 of zero bytes. It is expected both for an empty text and for no body at all, so the hash
// cannot tell the two apart; only the state and the optional text do.
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One attribute run as a half-open stretch of UTF-16 units: location 1 with length 1 covers just
// the second unit.
struct Range {
    std::size_t location;
    std::size_t length;
    AttributedString::Attributes attributes;
};

// Without ranges the string carries no runs, which is how the cases get parts that have no part
// number.
AttributedString attributed(std::u16string text, const std::vector<Range>& ranges = {}) {
    std::vector<AttributedString::Run> runs;
    for (const Range& range : ranges)
        runs.push_back({range.location, range.length, std::make_shared<const AttributedString::Attributes>(range.attributes)});
    return AttributedString(std::move(text), std::move(runs));
}

AttributedString::Attributes part(std::int64_t number) {
    return {{std::string(BodyResolver::messagePartKey), ArchivedObject::integer(number)}};
}

// Names the attachment that a placeholder stands for and gives its part number, so one run can
// drive both fields of the expected attachment part.
AttributedString::Attributes transfer(const std::string& guid, std::int64_t number) {
    return {{std::string(BodyResolver::fileTransferGUIDKey), ArchivedObject::string(guid)},
            {std::string(BodyResolver::messagePartKey), ArchivedObject::integer(number)}};
}

// A decoder that answers with a fixed result and counts its calls.
struct FakeDecoder {
    TypedstreamDecoder::Result result;
    int calls = 0;
    // The returned function captures `this`, so the fake must outlive it and stay in place. The
    // count adds up over every function made from the same fake.
    BodyResolver::Decoder function() {
        return [this](std::span<const std::uint8_t>) {
            ++calls;
            return result;
        };
    }
};

// With the fake decoder the content is never parsed, but it is still hashed when decoding fails.
// Changing these bytes means recomputing the digest expected for the undecodable body.
const Bytes someBytes{0x04, 0x0B, 0x01};

// An absent `decoded` means the message has no archived body at all, not that decoding failed;
// tests of failed decoding call the resolver directly.
ResolvedBody resolveWith(const std::optional<std::u16string>& text, const std::optional<AttributedString>& decoded,
                         const std::vector<AttachmentGUID>& guids = {}) {
    FakeDecoder decoder{decoded ? TypedstreamDecoder::Result::decoded(*decoded)
                                : TypedstreamDecoder::Result::undecodable("unused")};
    const std::optional<Bytes> body = decoded ? std::optional<Bytes>(someBytes) : std::nullopt;
    ResolvedBody resolved = BodyResolver::resolve(text, body, MessageKind::text, guids, false, 0, decoder.function());
    // Archived bytes must be decoded exactly once, even when a text column exists, and the decoder
    // must not run when there are no bytes. The "unused" reason therefore can't reach a result.
    EXPECT_EQ(decoder.calls, decoded ? 1 : 0);
    return resolved;
}

MessagePart textPart(int index, int location, int length, std::optional<std::int64_t> number = std::nullopt) {
    return {index, Kind::text, location, length, std::nullopt, number};
}

// Without a location the attachment has no placeholder in the text, so its length is absent too.
// With one, the length is 1 because U+FFFC is a single UTF-16 unit.
MessagePart attachmentPart(int index, std::optional<int> location, std::optional<std::string> guid,
                           std::optional<std::int64_t> number = std::nullopt) {
    return {index,
            Kind::attachment,
            location,
            location ? std::optional<int>(1) : std::nullopt,
            guid ? std::optional<AttachmentGUID>(AttachmentGUID(*guid)) : std::nullopt,
            number};
}

// A trailing newline in the decoded body does not count as disagreement. The decoded form is kept
// whole, so the part is 3 units long and the hash covers "hi\n", not "hi".
TEST(BodyResolver, AgreeingBodiesKeepTheDecodedTextWithItsAttributes) {
    const ResolvedBody body = resolveWith(u"hi", attributed(u"hi\n", {{0, 3, part(0)}}));
    EXPECT_EQ(body.state, BodyState::ok);
    EXPECT_EQ(body.text, u"hi\n");
    EXPECT_TRUE(body.findings.empty());
    EXPECT_EQ(body.parts, (std::vector<MessagePart>{textPart(0, 0, 3, 0)}));
    // SHA-256 of the bytes "hi\n" (sha256sum).
    EXPECT_EQ(body.textHash, "98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4");
}

// The precomposed text has 4 units and the decomposed one 5, yet they count as equal.
// Normalisation serves the comparison only: the decoded spelling is returned unchanged.
TEST(BodyResolver, ComparesUnderCanonicalEquivalence) {
    const ResolvedBody body = resolveWith(u"caf\u00E9", attributed(u"cafe\u0301"));
    EXPECT_EQ(body.text, u"cafe\u0301");
    EXPECT_TRUE(body.findings.empty());
}

// A text column of blanks counts as empty and gives way to the decoded body, while real text that
// differs wins. In that last case the decoded run's part number 3 is dropped with the body it
// belonged to, leaving one unnumbered part of 2 units. U+1F600 is a surrogate pair, hence "2
// characters".
TEST(BodyResolver, ExplainsEveryDisagreementWithUTF16Counts) {
    struct Case {
        const char* name;
        std::optional<std::u16string> text;
        AttributedString decoded;
        std::u16string expectedText;
        std::string reason;
        std::vector<MessagePart> parts;
    };
    const Case cases[] = {
        {"blank text column", u"  ", attributed(u"hello", {{0, 5, part(0)}}), u"hello",
         "text column is empty but attributedBody has 5 characters; the decoded body is used", {textPart(0, 0, 5, 0)}},
        {"emoji counts two units", u"", attributed(u"\U0001F600"), u"\U0001F600",
         "text column is empty but attributedBody has 2 characters; the decoded body is used", {textPart(0, 0, 2)}},
        {"different texts", u"hi", attributed(u"hello", {{0, 5, part(3)}}), u"hi",
         "text (2 characters) and attributedBody (5 characters) disagree; text is kept", {textPart(0, 0, 2)}},
    };
    for (const Case& c : cases) {
        const ResolvedBody body = resolveWith(c.text, c.decoded);
        EXPECT_EQ(body.state, BodyState::ok) << c.name;
        EXPECT_EQ(body.text, c.expectedText) << c.name;
        // Comparing the whole list also proves that nothing beyond this one informational finding
        // is reported.
        EXPECT_EQ(body.findings, (std::vector<ClassifierFinding>{{ClassifierFinding::Severity::info, c.reason}})) << c.name;
        EXPECT_EQ(body.parts, c.parts) << c.name;
    }
}

// A failed decode is only a warning, and the state stays ok as long as the text column can stand
// in.
TEST(BodyResolver, UndecodableBodiesKeepTheTextColumnOrBecomeUndecodable) {
    FakeDecoder decoder{TypedstreamDecoder::Result::undecodable("typedstream decoded to nothing")};
    const ResolvedBody withText =
        BodyResolver::resolve(u"ok", someBytes, MessageKind::text, {}, false, 0, decoder.function());
    EXPECT_EQ(withText.state, BodyState::ok);
    EXPECT_EQ(withText.text, u"ok");
    EXPECT_EQ(withText.findings,
              (std::vector<ClassifierFinding>{{ClassifierFinding::Severity::warning,
                                               "attributedBody could not be decoded (typedstream decoded to nothing); the "
                                               "text column is used and the raw bytes are kept"}}));

    // With no text to fall back on, the attachment is still listed, without a location, and the
    // hash is taken over the raw bytes.
    const ResolvedBody withoutText = BodyResolver::resolve(std::nullopt, someBytes, MessageKind::text,
                                                           {AttachmentGUID("X")}, false, 0, decoder.function());
    EXPECT_EQ(withoutText.state, BodyState::undecodable);
    EXPECT_EQ(withoutText.text, std::nullopt);
    EXPECT_EQ(withoutText.parts, (std::vector<MessagePart>{attachmentPart(0, std::nullopt, "X")}));
    EXPECT_EQ(withoutText.findings,
              (std::vector<ClassifierFinding>{{ClassifierFinding::Severity::warning,
                                               "attributedBody could not be decoded: typedstream decoded to nothing; the "
                                               "raw bytes are kept"}}));
    // SHA-256 of the raw bytes 04 0B 01 (sha256sum).
    EXPECT_EQ(withoutText.textHash, "5114a9a05ccbcba117aaa46093c2f11425267c159f496ff2287f73843fed3c69");
    // Both calls share one fake, so 2 means one decode per message.
    EXPECT_EQ(decoder.calls, 2);
}

// A missing body is an error only for a kind that should have one. Retraction or a non-zero item
// type makes it plain empty, even for the text kind.
TEST(BodyResolver, NoBodyAtAllIsEmptyOnlyWhereNoneIsExpected) {
    struct Case {
        const char* name;
        MessageKind kind;
        bool isRetracted;
        int itemType;
        BodyState expected;
    };
    const Case cases[] = {
        {"ordinary message", MessageKind::text, false, 0, BodyState::noBody},
        {"sticker", MessageKind::sticker, false, 0, BodyState::noBody},
        {"reaction", MessageKind::tapback, false, 0, BodyState::empty},
        {"group event", MessageKind::system, false, 0, BodyState::empty},
        {"unsent", MessageKind::text, true, 0, BodyState::empty},
        {"other item type", MessageKind::text, false, 6, BodyState::empty},
    };
    const std::vector<AttachmentGUID> guids{AttachmentGUID("X"), AttachmentGUID("Y")};
    for (const Case& c : cases) {
        // No decoder is passed: the default suffices, as there are no bytes to decode.
        const ResolvedBody body = BodyResolver::resolve(std::nullopt, std::nullopt, c.kind, guids, c.isRetracted, c.itemType);
        EXPECT_EQ(body.state, c.expected) << c.name;
        EXPECT_EQ(body.text, std::nullopt) << c.name;
        EXPECT_EQ(body.textHash, emptyDigest) << c.name;
        // Attachments are listed in their given order whatever the state, so a message without a
        // body does not lose them.
        EXPECT_EQ(body.parts, (std::vector<MessagePart>{attachmentPart(0, std::nullopt, "X"), attachmentPart(1, std::nullopt, "Y")}))
            << c.name;
        const std::vector<ClassifierFinding> noBody{
            {ClassifierFinding::Severity::error, "the message has neither text nor attributedBody in the backup"}};
        EXPECT_EQ(body.findings, c.expected == BodyState::noBody ? noBody : std::vector<ClassifierFinding>{}) << c.name;
    }
}

// A present but empty string differs from an absent one: it gives ok and no finding, where null
// would give the no-body state.
TEST(BodyResolver, AnEmptyTextColumnIsAnOkBody) {
    const ResolvedBody body = BodyResolver::resolve(u"", std::nullopt, MessageKind::text, {}, false, 0);
    EXPECT_EQ(body.state, BodyState::ok);
    EXPECT_EQ(body.text, u"");
    EXPECT_TRUE(body.parts.empty());
    EXPECT_EQ(body.textHash, emptyDigest);
    EXPECT_EQ(body.displayText(), u"");
}

// Attachments named by a run are reserved first; unnamed placeholders then take the spare ones in
// list order, and leftovers follow without a location.
TEST(PartExtractor, PlaceholdersTakeNamedThenSpareAttachments) {
    struct Case {
        const char* name;
        std::optional<std::u16string> text;
        std::optional<AttributedString> decoded;
        std::vector<std::string> guids;
        std::vector<MessagePart> expected;
    };
    const Case cases[] = {
        {"named placeholder, others trailing", u"\uFFFC", attributed(u"\uFFFC", {{0, 1, transfer("Y", 0)}}), {"X", "Y", "Z"},
         {attachmentPart(0, 0, "Y", 0), attachmentPart(1, std::nullopt, "X"), attachmentPart(2, std::nullopt, "Z")}},
        {"plain text column with placeholder", u"a\uFFFCb", std::nullopt, {"X", "Y"},
         {textPart(0, 0, 1), attachmentPart(1, 1, "X"), textPart(2, 2, 1), attachmentPart(3, std::nullopt, "Y")}},
        {"part numbers split text runs", std::nullopt, attributed(u"abc", {{0, 2, part(0)}, {2, 1, part(1)}}), {},
         {textPart(0, 0, 2, 0), textPart(1, 2, 1, 1)}},
        {"unnamed placeholder skips attachments named elsewhere", std::nullopt,
         attributed(u"\uFFFC\uFFFC", {{1, 1, transfer("X", 1)}}), {"X", "Y"},
         {attachmentPart(0, 0, "Y"), attachmentPart(1, 1, "X", 1)}},
        {"more placeholders than attachments", u"\uFFFC\uFFFC", std::nullopt, {"X"},
         {attachmentPart(0, 0, "X"), attachmentPart(1, 1, std::nullopt)}},
        {"no text, only trailing attachments", std::nullopt, attributed(u""), {"X", "Y"},
         {attachmentPart(0, std::nullopt, "X"), attachmentPart(1, std::nullopt, "Y")}},
    };
    for (const Case& c : cases) {
        std::vector<AttachmentGUID> guids;
        for (const std::string& guid : c.guids) guids.emplace_back(guid);
        EXPECT_EQ(resolveWith(c.text, c.decoded, guids).parts, c.expected) << c.name;
    }
}

TEST(BodyResolver, LinksComeFromTheTextWithoutPlaceholders) {
    const ResolvedBody body =
        resolveWith(std::nullopt, attributed(u"\uFFFCsee https://example.com/a", {{0, 1, transfer("X", 0)}}), {AttachmentGUID("X")});
    // Link offsets refer to the text after placeholders are removed: "see " is 4 units, so the
    // link starts at 4, though it sits at 5 in the stored text. Its length is 21.
    EXPECT_EQ(body.links, (std::vector<DetectedLink>{{0, "https://example.com/a", "example.com", 4, 21}}));
    EXPECT_EQ(body.displayText(), u"see https://example.com/a");
}

// The UTF-16 text u"abc" must hash like the three bytes a, b, c, so the digest is not taken over
// the two-byte units.
TEST(BodyResolver, RemovesPlaceholdersAndHashesTheRightBytes) {
    EXPECT_EQ(BodyResolver::removingPlaceholders(u"\uFFFCa\uFFFCb\uFFFC"), u"ab");
    EXPECT_EQ(BodyResolver::removingPlaceholders(u"plain"), u"plain");
    // SHA-256("abc"), and the text wins over the attributed body.
    EXPECT_EQ(BodyResolver::textHash(u"abc", someBytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(BodyResolver::textHash(std::nullopt, Bytes{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(BodyResolver::textHash(std::nullopt, std::nullopt), emptyDigest);
}

// Words match exactly, including case and underscore. An unknown word gives null from the plain
// parser but throws when read from JSON.
TEST(BodyState, WordsAndJSONRoundTrip) {
    const std::pair<BodyState, const char*> words[] = {
        {BodyState::ok, "ok"}, {BodyState::empty, "empty"}, {BodyState::undecodable, "undecodable"}, {BodyState::noBody, "no_body"}};
    for (const auto& [state, word] : words) {
        EXPECT_EQ(toText(state), word);
        EXPECT_EQ(bodyStateFromText(word), state);
        EXPECT_EQ(nlohmann::json(state), word);
        EXPECT_EQ(nlohmann::json(word).get<BodyState>(), state);
    }
    EXPECT_EQ(bodyStateFromText("noBody"), std::nullopt);
    EXPECT_THROW(nlohmann::json("No_body").get<BodyState>(), DataCorruptedError);
}

// Here an empty decoded text gives the empty state, unlike an empty text column in the message
// resolver, which is ok.
TEST(DeletedPartResolver, ResolvesRecoverableParts) {
    using testsupport::typedstreamBody;
    using Attribute = testsupport::TypedstreamWriter::Attribute;
    const std::string transferKey(BodyResolver::fileTransferGUIDKey);

    EXPECT_EQ(DeletedPartResolver::resolve({}), (DeletedPartResolver::Resolved{BodyState::noBody, {}, {}, {}}));
    EXPECT_EQ(DeletedPartResolver::resolve(typedstreamBody("", {}, {})),
              (DeletedPartResolver::Resolved{BodyState::empty, u"", {}, {}}));
    // The literal is split because `a` is a hex digit and would otherwise extend the \xBC escape.
    // The three bytes are U+FFFC in UTF-8. The empty transfer GUID in the first attribute set is
    // passed over in favour of "at_0_X".
    EXPECT_EQ(DeletedPartResolver::resolve(typedstreamBody("\xEF\xBF\xBC" "a", {{1, 0}, {1, 1}},
                                                           {{Attribute::string(transferKey, "")},
                                                            {Attribute::string(transferKey, "at_0_X")}})),
              (DeletedPartResolver::Resolved{BodyState::ok, u"\uFFFCa", AttachmentGUID("at_0_X"), {}}));
    // Damaged bytes do not make the call throw: the failure comes back as the undecodable state
    // with its reason.
    EXPECT_EQ(DeletedPartResolver::resolve(Bytes{'x'}),
              (DeletedPartResolver::Resolved{BodyState::undecodable, {}, {}, "typedstream raised: not a typedstream archive"}));
}

}  // namespace
}  // namespace cobaltmere::messagesource
