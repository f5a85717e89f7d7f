/*
 * Runs MessageInterpreter::interpret on message rows and checks both halves of its result: the
 * classification, and the body with its state, text, parts, links and findings. Small builders
 * make a row with fixed basic fields and the parts expected from it, while the archive writers
 * produce the attributed bodies. One table holds bodies that resolve without findings. The other
 * tests cover reactions, rows without a body and app messages, where the kind of message affects
 * how a missing body is judged or which name is reported.
 */
#include "MessageSource/Body/MessageInterpreter.h"

#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TypedstreamWriter.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

using Attribute = testsupport::TypedstreamWriter::Attribute;
using testsupport::typedstreamBody;
using Kind = MessagePart::Kind;

// The keys come from BodyResolver itself, so the bodies written here carry the same attribute
// names that the resolver defines.
const std::string partKey(BodyResolver::messagePartKey);
const std::string transferKey(BodyResolver::fileTransferGUIDKey);
// U+FFFC in UTF-8, the placeholder that stands for an attachment in the text. It is three bytes
// long but one UTF-16 unit, so a run or part that covers it has length 1.
const std::string objectReplacement = "\xEF\xBF\xBC";

// Either argument may be nullopt, which leaves that column unset. The other fields get fixed
// values, and a test changes just those it is about after the call.
SourceMessage message(std::optional<std::u16string> text, std::optional<Bytes> body) {
    SourceMessage row;
    row.rowID = 1;
    row.guid = MessageGUID("M1");
    row.text = std::move(text);
    row.attributedBody = std::move(body);
    row.date = 700000000;
    return row;
}

struct BodyCase {
    // Printed with a failed check, not used as a GoogleTest name, so it may contain spaces.
    const char* name;
    SourceMessage row;
    // GUIDs handed to interpret beside the row, in the order given here, which may differ from
    // their order in the body.
    std::vector<std::string> attachments;
    MessageKind kind;
    BodyState state;
    std::optional<std::u16string> text;
    std::vector<MessagePart> parts;
    // Addresses alone; ranges and hosts are left to the link detector's own tests.
    std::vector<std::string> links;
};

// Location and length count UTF-16 units. The number is the part number from the body's
// attributes, nullopt if the text carries none, and is separate from the index, which is the
// position in the list of parts.
MessagePart textPart(int index, int location, int length, std::optional<std::int64_t> number) {
    return {index, Kind::text, location, length, std::nullopt, number};
}

// An attachment with a placeholder in the text has length 1. Without a location it has no length
// either, as for an attachment that no body mentions.
MessagePart attachmentPart(int index, std::optional<int> location, const std::string& guid, std::optional<std::int64_t> number) {
    return {index, Kind::attachment, location, location ? std::optional<int>(1) : std::nullopt, AttachmentGUID(guid), number};
}

std::vector<BodyCase> realShapedBodies() {
    std::vector<BodyCase> cases;
    cases.push_back({"plain text", message(u"Hello", typedstreamBody("Hello", {{5, 0}}, {{Attribute::integer(partKey, 0)}})),
                     {}, MessageKind::text, BodyState::ok, u"Hello", {textPart(0, 0, 5, 0)}, {}});
    // Three runs of 3, 3 and 1 units share part number 0, so they must come out as one text part
    // of length 7. The mention attribute on the middle run must not split it.
    cases.push_back({"mention",
                     message(u"Hi Ann!", typedstreamBody("Hi Ann!", {{3, 0}, {3, 1}, {1, 0}},
                                                         {{Attribute::integer(partKey, 0)},
                                                          {Attribute::integer(partKey, 0),
                                                           Attribute::string("__kIMMentionConfirmedMention", "ann@example.com")}})),
                     {}, MessageKind::text, BodyState::ok, u"Hi Ann!", {textPart(0, 0, 7, 0)}, {}});
    // The attachment list is in reverse order on purpose: the parts must follow the body, at_0_A
    // at location 0 and at_1_B at 1, with "Look" after them at location 2.
    cases.push_back({"part numbers with attachment GUIDs",
                     message(u"\uFFFC\uFFFCLook",
                             typedstreamBody(objectReplacement + objectReplacement + "Look", {{1, 0}, {1, 1}, {4, 2}},
                                             {{Attribute::integer(partKey, 0), Attribute::string(transferKey, "at_0_A")},
                                              {Attribute::integer(partKey, 1), Attribute::string(transferKey, "at_1_B")},
                                              {Attribute::integer(partKey, 2)}})),
                     {"at_1_B", "at_0_A"}, MessageKind::text, BodyState::ok, u"\uFFFC\uFFFCLook",
                     {attachmentPart(0, 0, "at_0_A", 0), attachmentPart(1, 1, "at_1_B", 1), textPart(2, 2, 4, 2)}, {}});
    // The text column is null, so the text has to come from the archive. The emoji takes two
    // UTF-16 units, which is why the second part starts at 2, not 1.
    cases.push_back({"emoji outside the basic plane",
                     message(std::nullopt, typedstreamBody("\xF0\x9F\x98\x80 ok", {{2, 0}, {3, 1}},
                                                           {{Attribute::integer(partKey, 0)}, {Attribute::integer(partKey, 1)}})),
                     {}, MessageKind::text, BodyState::ok, u"\U0001F600 ok", {textPart(0, 0, 2, 0), textPart(1, 2, 3, 1)}, {}});
    cases.push_back({"link",
                     message(u"see https://example.com/x", typedstreamBody("see https://example.com/x", {{25, 0}},
                                                                           {{Attribute::integer(partKey, 0)}})),
                     {}, MessageKind::text, BodyState::ok, u"see https://example.com/x", {textPart(0, 0, 25, 0)},
                     {"https://example.com/x"}});
    SourceMessage edited = message(u"fixed typo", typedstreamBody("fixed typo", {{10, 0}}, {{Attribute::integer(partKey, 0)}}));
    edited.dateEdited = 700000100;
    cases.push_back({"edited", edited, {}, MessageKind::text, BodyState::ok, u"fixed typo", {textPart(0, 0, 10, 0)}, {}});
    // With a retraction date, a row that has neither text nor body is empty rather than noBody,
    // and yields no finding.
    SourceMessage unsent = message(std::nullopt, std::nullopt);
    unsent.dateRetracted = 700000200;
    cases.push_back({"unsent", unsent, {}, MessageKind::text, BodyState::empty, std::nullopt, {}, {}});
    testsupport::KeyedArchiveWriter keyed;
    // A plain string in a keyed archive has no attributes. The whole text still becomes one part,
    // 10 units long, but without a part number.
    cases.push_back({"keyed archive without text column", message(std::nullopt, keyed.finish(keyed.addString("from keyed"))),
                     {}, MessageKind::text, BodyState::ok, u"from keyed", {textPart(0, 0, 10, std::nullopt)}, {}});
    return cases;
}

TEST(MessageInterpreter, InterpretsRealShapedBodies) {
    for (const BodyCase& c : realShapedBodies()) {
        std::vector<AttachmentGUID> guids;
        for (const std::string& guid : c.attachments) guids.emplace_back(guid);
        const MessageInterpreter::Result result = MessageInterpreter::interpret(c.row, guids);
        EXPECT_EQ(result.classification.kind, c.kind) << c.name;
        EXPECT_EQ(result.body.state, c.state) << c.name;
        EXPECT_EQ(result.body.text, c.text) << c.name;
        EXPECT_EQ(result.body.parts, c.parts) << c.name;
        // On failure, the message shows the reason of the first finding.
        EXPECT_TRUE(result.body.findings.empty()) << c.name << ": " << (result.body.findings.empty() ? "" : result.body.findings[0].reason);
        std::vector<std::string> links;
        for (const DetectedLink& link : result.body.links) links.push_back(link.url);
        EXPECT_EQ(links, c.links) << c.name;
    }
}

// A reaction normally has no text of its own, so the missing body must give the state empty
// without a finding instead of noBody.
TEST(MessageInterpreter, ReactionsWithoutBodiesAreEmptyAfterTheSecondResolution) {
    SourceMessage reaction = message(std::nullopt, std::nullopt);
    reaction.associatedMessageType = 2000;
    reaction.associatedMessageGUID = "p:0/TARGET";
    const auto result = MessageInterpreter::interpret(reaction, {});
    EXPECT_EQ(result.classification.kind, MessageKind::tapback);
    EXPECT_TRUE(result.classification.findings.empty());
    EXPECT_EQ(result.body.state, BodyState::empty);
    EXPECT_TRUE(result.body.findings.empty());

    // Classification findings and body findings stay apart.
    reaction.associatedMessageGUID.reset();
    // Same row without its target: the warning belongs to the classification, and the body's
    // result must stay as it was.
    const auto withoutTarget = MessageInterpreter::interpret(reaction, {});
    EXPECT_EQ(withoutTarget.body.state, BodyState::empty);
    EXPECT_TRUE(withoutTarget.body.findings.empty());
    EXPECT_EQ(withoutTarget.classification.findings,
              (std::vector<ClassifierFinding>{{ClassifierFinding::Severity::warning, "tapback without a target message"}}));
}

// A missing body is a finding for ordinary and audio messages, but not for unsent messages or
// group events. A retraction date of 0 counts like no date at all, so that row is still reported.
TEST(MessageInterpreter, MissingBodiesAreReportedUnlessNoneIsExpected) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> dateRetracted;
        int itemType;
        bool isAudio;
        MessageKind kind;
        BodyState state;
    };
    const Case cases[] = {
        {"ordinary message", std::nullopt, 0, false, MessageKind::text, BodyState::noBody},
        {"retraction date 0 is not unsent", 0, 0, false, MessageKind::text, BodyState::noBody},
        {"unsent", 5, 0, false, MessageKind::text, BodyState::empty},
        {"group event", std::nullopt, 2, false, MessageKind::system, BodyState::empty},
        {"audio message", std::nullopt, 0, true, MessageKind::audio, BodyState::noBody},
    };
    for (const Case& c : cases) {
        SourceMessage row = message(std::nullopt, std::nullopt);
        row.dateRetracted = c.dateRetracted;
        row.itemType = c.itemType;
        row.isAudioMessage = c.isAudio;
        // The row has no placeholder to tie the attachment to, yet the attachment must not be
        // lost: each case expects it as a part without a location.
        const auto result = MessageInterpreter::interpret(row, {AttachmentGUID("X")});
        EXPECT_EQ(result.classification.kind, c.kind) << c.name;
        EXPECT_EQ(result.body.state, c.state) << c.name;
        EXPECT_EQ(result.body.findings.size(), c.state == BodyState::noBody ? 1u : 0u) << c.name;
        EXPECT_EQ(result.body.parts, (std::vector<MessagePart>{attachmentPart(0, std::nullopt, "X", std::nullopt)})) << c.name;
    }
}

// The text holds just a placeholder and a space, with different attributes on each. The first run
// has a transfer GUID but no part number, the second a part number of 0, so the parts' numbers
// differ from their indexes 0 and 1.
TEST(MessageInterpreter, AppMessagesOfPlaceholdersKeepTheirParts) {
    SourceMessage row = message(std::nullopt, typedstreamBody(objectReplacement + " ", {{1, 0}, {1, 1}},
                                                              {{Attribute::string(transferKey, "at_0_P")}, {Attribute::integer(partKey, 0)}}));
    row.balloonBundleID = "com.apple.messages.MSMessageExtensionBalloonPlugin:XYZ:com.apple.PassbookUIService.PeerPaymentMessagesExtension";
    const auto result = MessageInterpreter::interpret(row, {AttachmentGUID("at_0_P")});
    EXPECT_EQ(result.classification.kind, MessageKind::app);
    EXPECT_EQ(result.classification.appName, "Apple Pay");
    EXPECT_EQ(result.body.state, BodyState::ok);
    EXPECT_EQ(result.body.text, u"\uFFFC ");
    EXPECT_EQ(result.body.parts, (std::vector<MessagePart>{attachmentPart(0, 0, "at_0_P", std::nullopt), textPart(1, 1, 1, 0)}));
}

}  // namespace
}  // namespace cobaltmere::messagesource
