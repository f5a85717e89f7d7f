/*
 * Pins down the HTML a conversation is exported as, from escaping one string to writing a page
 * with its attachments on disk. Most page tests build messages in memory with at() and hand them
 * to page(), which fixes the conversation and the export time, then look for exact fragments of
 * markup; one goes through a fixture archive and a temporary folder instead. The last test runs
 * one group through both the page and the JSON document, so that contact names are held to the
 * same cleaning in each. Expected times are in UTC, so the page has to be formatted in that zone.
 */
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/ExportDocument.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace cobaltmere::archive {
namespace {

namespace fs = std::filesystem;
namespace Exporter = ConversationExporter;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HTMLPage, EscapesEachCodePointAndKeepsEveryKindOfLineBreak) {
    // A carriage return followed by a line feed counts as one break, so two such pairs give two
    // breaks and not four, while either character alone gives one.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
        {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
        // A quote followed by a combining acute accent is one grapheme but still a quote.
        {"\"\xCC\x81 onload=alert(1)", "&quot;\xCC\x81 onload=alert(1)"},
        {"<\xCC\xB8script>", "&lt;\xCC\xB8script&gt;"},
        {"one\ntwo\r\nthree\rfour", "one<br>two<br>three<br>four"},
        {"\r\n\r\n", "<br><br>"},
        {"émoji 👍🏽 kept", "émoji 👍🏽 kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(Exporter::escape(c.text), c.expected) << c.text;
}

TEST(HTMLPage, LinksOnlyWebAddressesAndEscapesAroundThem) {
    // The double quote ends the first address, so the link stops after b= and the quoted 2 follows
    // as escaped text. The ampersand is escaped in the href and in the visible text alike. An
    // address that starts with www gets http in the href but is shown as typed.
    EXPECT_EQ(Exporter::linkify(u"see https://example.com/?a=1&b=\"2\" or www.example.org <now>"),
              "see <a href=\"https://example.com/?a=1&amp;b=\">https://example.com/?a=1&amp;b=</a>&quot;2&quot; or "
              "<a href=\"http://www.example.org\">www.example.org</a> &lt;now&gt;");
    // An e-mail address stays plain text, and the line break is still converted outside links.
    EXPECT_EQ(Exporter::linkify(u"mail ann@example.com\nbye"), "mail ann@example.com<br>bye");
}

// Builds a message from Ann at the given second since 1970; the adjustment can replace any
// default.
TranscriptMessage at(double seconds, std::function<void(TranscriptMessage::Fields&)> adjust = {}) {
    // The counter is shared by the whole test program, so ids are unique but depend on which tests
    // ran before. Tests that key a map by id must read it from the message.
    static std::int64_t serial = 0;
    TranscriptMessage::Fields fields;
    fields.id = ++serial;
    fields.date = archiveDate(seconds);
    fields.service = "iMessage";
    fields.sender = Participant{3, "+14155550100", "iMessage", std::string("Ann")};
    fields.text = u"hi";
    // The default argument is an empty std::function, and calling one throws
    // std::bad_function_call.
    if (adjust) adjust(fields);
    return TranscriptMessage(std::move(fields));
}

ConversationSummary ann() {
    ConversationSummary summary;
    summary.id = 1;
    summary.chatIDs = {1};
    // The tag in the name makes each place that shows it a check of escaping too.
    summary.name = "Ann <b>";
    summary.services = {"iMessage", "SMS"};
    return summary;
}

// The last two maps lead from attachment ids to paths relative to the page: first the files
// themselves, then their Live Photo motions.
std::string page(const std::vector<TranscriptMessage>& messages, const Exporter::VersionMap& versions = {},
                 const Exporter::PathMap& paths = {}, const Exporter::PathMap& motions = {}) {
    return Exporter::html(ann(), messages, versions, paths, motions, archiveDate(1'765'500'000));
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    // The search moves on by one character, so overlapping matches would count separately; the
    // needles used here cannot overlap themselves.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

TEST(HTMLPage, WritesTheHeadAndHeaderOfAConversationWithoutMessages) {
    const std::string html = page({});
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"));
    // A title holds text only, so the name is set apart by the isolate characters U+2066 and
    // U+2069. The heading below can use a bdi element for the same purpose.
    EXPECT_THAT(html, HasSubstr("<title>\u2066Ann &lt;b&gt;\u2069</title>\n<style>"));
    EXPECT_THAT(html, HasSubstr("<h1><bdi dir=\"ltr\">Ann &lt;b&gt;</bdi></h1>\n<p class=\"meta\">iMessage, SMS</p>\n"));
    // The fixed export time is 00:40 UTC on December 12, so in a zone west of UTC the page would
    // say December 11.
    EXPECT_THAT(html, HasSubstr("<p class=\"meta\">No messages · 0 messages · exported Dec 12, 2025"));
    // With no messages, main holds one empty line, and the page ends without a newline.
    EXPECT_TRUE(html.ends_with("</header>\n<main>\n\n</main>\n</body>\n</html>"));
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(std::string(Exporter::styleSheet()), HasSubstr("prefers-color-scheme: dark"));
}

TEST(HTMLPage, SeparatesDaysAndGapsOfMoreThanAnHour) {
    // 2023-11-14 at 21:00 UTC.
    const double nine = 1'699'995'600;
    const std::string html = page({
        at(nine),                     // first: a separator
        at(nine + 59 * 60),           // 59 minutes on: none
        at(nine + 120 * 60),          // 61 minutes on: a separator
        at(nine + 179 * 60),          // 23:59, 59 minutes on: none
        at(nine + 181 * 60),          // 00:01 the next day: a separator
    });
    // The last message follows the one before it by two minutes, so the new day alone must bring
    // the third separator.
    EXPECT_EQ(count(html, "<div class=\"sep\">"), 3u) << html;
    // The character before PM is U+202F, a narrow no-break space; an ordinary space here would not
    // match.
    EXPECT_THAT(html, HasSubstr("<div class=\"sep\">Tuesday, November 14, 2023 at 9:00\u202FPM</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"sep\">Wednesday, November 15, 2023 at 12:01\u202FAM</div>"));
}

TEST(HTMLPage, ShowsTheSenderAfterAChangeOrTwoMinutesOfSilence) {
    const std::string html = page({
        at(0),                                             // first: named
        at(120),                                           // 2 minutes on: not named
        at(241),                                           // 121 seconds on: named again
        at(250, [](auto& m) { m.isFromMe = true; m.sender = std::nullopt; }),  // "You"
        at(260, [](auto& m) { m.isFromMe = true; m.sender = std::nullopt; }),  // not named
        at(270, [](auto& m) { m.kind = "system"; m.system = SystemEventInfo{2, 0, std::string("Trip <1>"), {}}; }),
        at(280, [](auto& m) { m.isFromMe = true; m.sender = std::nullopt; }),  // named after the event
    });
    // The needle includes the surrounding div because the system line also holds Ann's name in a
    // bdi element, which must not be counted. The limit lies between 120 and 121 seconds.
    EXPECT_EQ(count(html, "<div class=\"who\"><bdi dir=\"ltr\">Ann</bdi></div>"), 2u) << html;
    EXPECT_EQ(count(html, "<div class=\"who\">You</div>"), 2u);
    // The event is at second 270, four and a half minutes past midnight. The group's new name is
    // set apart and escaped like a person's.
    EXPECT_THAT(html, HasSubstr("<div class=\"sys\"><bdi dir=\"ltr\">Ann</bdi> named the group “<bdi dir=\"ltr\">Trip &lt;1&gt;</bdi>” · 12:04\u202FAM</div>\n"));
}

TEST(HTMLPage, WritesUnsentEditedAndVersionedMessages) {
    // Unsent and edited at once: the expected bubble has the unsent sentence instead of the text,
    // and the footer gives the time without the word Edited.
    const TranscriptMessage unsent = at(10, [](auto& m) {
        m.isFromMe = true;
        m.sender = std::nullopt;
        m.isUnsent = true;
        m.isEdited = true;
    });
    const TranscriptMessage edited = at(20, [](auto& m) { m.isEdited = true; m.service = "SMS"; m.text = u"a\r\nb"; });
    Exporter::VersionMap versions;
    // The map is keyed by message id. The newer version has no capture date, so the page is
    // expected to say "captured an import" where a date would stand.
    versions[unsent.id] = MessageVersions{{MessageVersionInfo{2, 2, u"second <2>", "ok", 1, std::nullopt, std::nullopt},
                                           MessageVersionInfo{1, 1, u"first", "ok", 1, std::nullopt, archiveDate(0)}},
                                          {}};
    versions[edited.id] = MessageVersions{{MessageVersionInfo{3, 1, u"a", "ok", 1, std::nullopt, std::nullopt}}, {}};

    const std::string html = page({unsent, edited}, versions);

    EXPECT_THAT(html, HasSubstr("<div class=\"msg me imessage\">\n<div class=\"who\">You</div>\n"
                                "<div class=\"b unsent\">You unsent a message</div>\n<div class=\"foot\">12:00\u202FAM</div>\n"
                                "<details><summary>Captured versions</summary><ol><li>second &lt;2&gt; <small>captured "
                                "an import</small></li><li>first <small>captured Jan 1, 1970, 12:00\u202FAM</small></li>"
                                "</ol></details>\n</div>\n"));
    // The service gives the class sms, and the carriage return with its line feed becomes a single
    // break inside the bubble.
    EXPECT_THAT(html, HasSubstr("<div class=\"msg them sms\">\n<div class=\"who\"><bdi dir=\"ltr\">Ann</bdi></div>\n<div class=\"b\">a<br>b</div>\n"
                                "<div class=\"foot\">Edited · 12:00\u202FAM</div>\n</div>\n"));
    EXPECT_EQ(count(html, "<details>"), 1u) << "one captured version and no phone history: no history shown";
}

TEST(HTMLPage, ShowsAttachmentsLinkedMissingAndLive) {
    const auto attachment = [](std::int64_t id, std::string name, std::string kind, std::optional<std::string> state) {
        // The size of 2048 bytes is shown as 2 KB, so a kilobyte counts 1024 here. Designated
        // initializers have to keep the order in which Fields declares its members.
        return AttachmentInfo(AttachmentInfo::Fields{.id = id, .transferName = std::move(name), .totalBytes = 2048,
                                                     .state = std::move(state), .kind = std::move(kind)});
    };
    const TranscriptMessage message = at(0, [&](auto& m) {
        m.text = std::nullopt;
        m.attachments = {attachment(1, "IMG #1.JPG", "image", "verified"),
                         attachment(2, "Report.pdf", "pdf", "archived_not_on_phone"),
                         attachment(3, "\"\xCC\x81 onload=alert(1).jpg", "image", "missing"),
                         attachment(4, "gone.mov", "video", "not_on_this_mac"),
                         attachment(5, "broken.jpg", "image", "verified")};
    });
    // Only attachments 1 and 2 get a path. The path decides whether something is linked; the state
    // words the notice for the rest. The motion shares the id of the picture it belongs to.
    const std::string html = page({message}, {},
                                  {{1, "Ann attachments/IMG #1.JPG"}, {2, "Ann attachments/Report.pdf"}},
                                  {{1, "Ann attachments/IMG #1.MOV"}});

    // The number sign has to be encoded as %23, or a browser would cut the path there and take the
    // rest as a fragment. The slash between folder and file stays, and the alt text keeps the name
    // unencoded.
    EXPECT_THAT(html, HasSubstr("<a class=\"img\" href=\"Ann%20attachments/IMG%20%231.JPG\"><img "
                                "src=\"Ann%20attachments/IMG%20%231.JPG\" alt=\"IMG #1.JPG\"></a>\n"
                                "<a class=\"live\" href=\"Ann%20attachments/IMG%20%231.MOV\">Live Photo motion</a>\n"));
    EXPECT_THAT(html, HasSubstr("<a class=\"chip\" href=\"Ann%20attachments/Report.pdf\"><b>Report.pdf</b><br>"
                                "<small>PDF · 2 KB</small></a>\n<div class=\"foot\" title=\"Cobaltmere has a verified copy."));
    // The quote with its combining accent is escaped here too, so the rest of the name stays text.
    EXPECT_THAT(html, HasSubstr("<div class=\"chip missing\"><b>&quot;\xCC\x81 onload=alert(1).jpg</b><br>"
                                "<small>Not in the last backup</small></div>"));
    EXPECT_THAT(html, HasSubstr("<b>gone.mov</b><br><small>Not downloaded on this Mac yet</small>"));
    // Attachment 5 is recorded as verified but has no path, so it must appear as a notice and not
    // as a link to nothing.
    EXPECT_THAT(html, HasSubstr("<b>broken.jpg</b><br><small>Not verified in the archive</small>"));

    // A page named "a:b.html" has its folder "a:b attachments": the colon is encoded, or the
    // browser would read the link as one with the scheme "a".
    const std::string colon = page({message}, {}, {{1, "a:b attachments/x.jpg"}});
    EXPECT_THAT(colon, HasSubstr("href=\"a%3Ab%20attachments/x.jpg\""));
}

TEST(HTMLPage, WritesAnEmptyMessageAppAndLocationCards) {
    // Four messages without text, each with its own reason: nothing recorded, an app whose body
    // could not be decoded, a location, and a body absent from the backup.
    const std::string html = page({
        at(0, [](auto& m) { m.text = std::nullopt; }),
        at(1, [](auto& m) { m.text = std::nullopt; m.kind = "app"; m.bodyState = "undecodable"; m.appName = "Pay"; }),
        at(2, [](auto& m) { m.text = std::nullopt; m.kind = "location"; }),
        at(3, [](auto& m) { m.bodyState = "no_body"; m.text = std::nullopt; }),
    });
    EXPECT_THAT(html, HasSubstr("<div class=\"b empty\">Empty message</div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"chip\"><b>Pay</b><br><small>Content not available in backups</small></div>"));
    // The app message is undecodable as well, but its card already explains the lack of content,
    // so the general warning must not appear beside it.
    EXPECT_EQ(count(html, "Message content could not be read"), 0u);
    EXPECT_THAT(html, HasSubstr("<div class=\"chip\"><b>Location</b><br><small>Shared a location</small></div>"));
    EXPECT_THAT(html, HasSubstr("<div class=\"b warn\">Message had no content in the backup</div>\n<div class=\"foot\">"));
}

TEST(HTMLPage, ExportsAPageWithItsAttachmentsBesideItAndTwiceWithoutOverwriting) {
    exporttests::ExportFixture fixture;
    const std::int64_t message = fixture.text(u"look", 1'700'000'000);
    fixture.storedAttachment(message, "IMG 1.JPG", "picture bytes");
    const std::int64_t lost = fixture.text(u"", 1'700'000'100);
    fixture.unstoredAttachment(lost, "lost.jpg", "missing");
    ArchiveReader reader(fixture.archive.root());
    const ConversationSummary summary = reader.conversations(ConversationSort::name).at(0);
    testsupport::TempDirectory out;

    const auto first = Exporter::writeHTML(reader, summary, out / "Ann.html", archiveDate(1'700'000'200));
    // The same target again: the page is replaced, while the attachment already in the folder is
    // kept and the new copy takes another name.
    const auto second = Exporter::writeHTML(reader, summary, out / "Ann.html", archiveDate(1'700'000'300));

    EXPECT_EQ(first.messageCount, 2);
    EXPECT_EQ(first.attachmentsFolder, out / "Ann attachments");
    // The second message's attachment has no stored copy, so one file is copied and not two.
    ASSERT_EQ(second.copied.exported.size(), 1u);
    EXPECT_EQ(second.copied.exported[0].url, out / "Ann attachments" / "IMG 1 2.JPG");
    EXPECT_EQ(testsupport::readFile(out / "Ann attachments" / "IMG 1.JPG"), "picture bytes");
    const std::string html = testsupport::readFile(out / "Ann.html");
    // The page on disk is the one from the second run, so it must link to the name chosen then; a
    // link to the first copy would mean the rename never reached the HTML.
    EXPECT_THAT(html, HasSubstr("href=\"Ann%20attachments/IMG%201%202.JPG\""));
    EXPECT_THAT(html, HasSubstr("<b>lost.jpg</b><br><small>Not in the last backup</small>"));
    // Only the last extension is dropped, so the inner dot survives.
    EXPECT_EQ(Exporter::attachmentsFolderName(out / "a.b.html"), "a.b attachments");

    // Nothing verified: no folder at all.
    exporttests::ExportFixture bare;
    // The inner call runs first and adds the message whose id the attachment needs.
    bare.unstoredAttachment(bare.text(u"", 5), "lost.jpg", "missing");
    ArchiveReader bareReader(bare.archive.root());
    const auto none = Exporter::writeHTML(bareReader, bareReader.conversations(ConversationSort::name).at(0),
                                          out / "Bare.html", archiveDate(0));
    EXPECT_EQ(none.attachmentsFolder, std::nullopt);
    EXPECT_FALSE(fs::exists(out / "Bare attachments"));
}

// U+2066 opens a left-to-right isolate and U+2069 closes it. The page is expected to put them
// around names in the title and in attributes, where no element can stand.
const std::string leftToRight = "\u2066";
const std::string popIsolate = "\u2069";

TranscriptMessage memberMessage(std::int64_t id, const Participant& person, std::function<void(TranscriptMessage::Fields&)> adjust) {
    TranscriptMessage::Fields fields;
    fields.id = id;
    // Ten minutes for each id: more than the two minutes after which a sender is named again, less
    // than the hour that brings a separator.
    fields.date = archiveDate(1'765'400'000 + static_cast<double>(id) * 600);
    fields.service = "iMessage";
    fields.sender = person;
    fields.text = u"hi";
    adjust(fields);
    return TranscriptMessage(std::move(fields));
}

// A group whose member's contact name comes from outside: it sends, is reacted as, is replied to,
// is added and unsends, so that each sentence of the exports holds the name.
struct ExportedGroup {
    // The page as written, the JSON as written, and that same JSON decoded again, so a check can
    // look at raw characters or at single fields.
    std::string page;
    std::string json;
    Exporter::Document document;
};
// Exports one group twice from the same messages. The contact name enters by three ways, as a
// participant, inside the group's name and as plain text in the reply preview, and each has to be
// cleaned on its way out.
ExportedGroup exportedGroup(const std::string& contactName) {
    const Participant person{7, "kim@example.com", "iMessage", contactName};
    const Participant bob{8, "bob@example.com", "iMessage", std::string("Bob")};
    ConversationSummary group;
    group.id = 1;
    group.chatIDs = {1};
    // The line break checks the cleaning of the group's own name: "Ann Lee" with this ending must
    // come out as "Ann Lee , Bob", with a single space before the comma.
    group.name = contactName + " \n, Bob";
    group.isGroup = true;
    group.services = {"iMessage"};
    group.participants = {person, bob};
    const std::vector<TranscriptMessage> messages{
        memberMessage(1, person, [&](auto& m) { m.tapbacks = {TapbackInfo{2000, "\u2764\uFE0F", "Loved", person}}; }),
        memberMessage(2, person,
             [&](auto& m) {
                 m.isFromMe = true;
                 m.sender.reset();
                 // The preview carries just a name and no address, so nothing is left to fall back
                 // on once cleaning empties it.
                 m.replyTo = ReplyPreview{"m1", 1, contactName, false, u"hi"};
             }),
        memberMessage(3, person,
             [&](auto& m) {
                 m.isFromMe = true;
                 m.sender.reset();
                 m.kind = "system";
                 m.text.reset();
                 // With another person given, the event reads as someone being added, here by us.
                 // Without one, the document test expects "joined".
                 m.system = SystemEventInfo{1, 0, std::nullopt, person};
             }),
        memberMessage(4, person, [&](auto& m) { m.isUnsent = true; }),
    };
    const ArchiveDate now = archiveDate(1'765'500'000);
    ExportedGroup result;
    result.page = Exporter::html(group, messages, {}, {}, {}, now);
    result.json = Exporter::jsonData(Exporter::document(group, messages, {}, now));
    result.document = Exporter::decode(result.json);
    return result;
}

TEST(ExportNames, NamesFromOutsideAreCleanedAndSetApartInThePageAndCleanedInTheDocument) {
    const struct Case {
        const char* what;
        // The sample with a NUL is built with its length, because the constructor from a plain
        // literal would stop there. Its 16 bytes are 3 for the first isolate, 3 for Kim, 3 for the
        // second isolate, 3 for the space and Ho, 1 for NUL, 1 for DEL and 2 for U+0085.
        std::string contactName;
        // When cleaning leaves nothing, a person is named by the address instead, as in the last
        // case.
        std::string cleaned;
        // The group's name has no such fallback: with the contact name gone, ", Bob" remains and
        // the leading space is trimmed.
        std::string conversation;
    } cases[] = {
        {"a right-to-left mark and an override left open", "\u200F\u0645\u062D\u0645\u062F\u202E Smith",
         "\u0645\u062D\u0645\u062F Smith", "\u0645\u062D\u0645\u062F Smith , Bob"},
        {"a bell and an escape", "Ann\x07\x1B Lee\x1B", "Ann Lee", "Ann Lee , Bob"},
        {"a left-to-right override and its pop", "\u202DZo\u00EB\u202C Park", "Zo\u00EB Park", "Zo\u00EB Park , Bob"},
        {"an isolate closed early, NUL, DEL and C1", std::string("\u2069Kim\u2066 Ho\0\x7F\u0085", 16),
         "Kim Ho", "Kim Ho , Bob"},
        {"nothing left", "\u202E\x07", "kim@example.com", ", Bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportedGroup out = exportedGroup(c.contactName);
        const std::string bdi = "<bdi dir=\"ltr\">" + c.cleaned + "</bdi>";
        for (const std::string& text : {out.page, out.json}) {
            // JSON may write a control character as an escape, so the escaped spellings are
            // searched beside the raw ones. U+2066 and U+2069 are not in the list because the page
            // uses them itself.
            for (const std::string dropped : {"\u202E", "\u202D", "\u202C", "\u200F", "\x07", "\x1B",
                                              "\x7F", "\u0085", "\\u0007", "\\u001b", "\\u007f"})
                EXPECT_THAT(text, Not(HasSubstr(dropped)));
            // Built as a string of length one, since a literal holding NUL would arrive as an
            // empty needle.
            EXPECT_THAT(text, Not(HasSubstr(std::string(1, '\0'))));
        }
        // The name's own isolates are gone; the page's are its own, each before a cleaned name.
        EXPECT_THAT(out.json, Not(HasSubstr(leftToRight)));
        for (std::size_t at = out.page.find(leftToRight); at != std::string::npos; at = out.page.find(leftToRight, at + 1)) {
            const std::string_view after = std::string_view(out.page).substr(at + leftToRight.size());
            // Accepting both names covers the title, which has the conversation's, and the
            // attributes, which have the person's. An isolate that came in with a contact name
            // would be followed by something else in most positions and fail here.
            EXPECT_TRUE(after.starts_with(c.cleaned) || after.starts_with(c.conversation)) << after.substr(0, 40);
        }
        EXPECT_THAT(out.page, HasSubstr("<title>" + leftToRight + c.conversation + popIsolate + "</title>"));
        EXPECT_THAT(out.page, HasSubstr("<h1><bdi dir=\"ltr\">" + c.conversation + "</bdi></h1>"));
        // A group lists its members on this line, each in a bdi element of its own, so that the
        // direction of one name cannot reorder the comma or the next name.
        EXPECT_THAT(out.page, HasSubstr("<p class=\"meta\">" + bdi + ", <bdi dir=\"ltr\">Bob</bdi></p>"));
        EXPECT_THAT(out.page, HasSubstr("<div class=\"who\">" + bdi + "</div>"));
        // An attribute cannot hold a bdi element, so the isolate characters do the same work here.
        EXPECT_THAT(out.page, HasSubstr("title=\"Loved by " + leftToRight + c.cleaned + popIsolate + "\""));
        // A reply names its sender by the name alone: with nothing left, by no name.
        const std::string repliedTo = c.cleaned == "kim@example.com" ? "a message" : bdi;
        EXPECT_THAT(out.page, HasSubstr("<span>Replying to " + repliedTo + "</span>"));
        EXPECT_THAT(out.page, HasSubstr("<div class=\"sys\">You added " + bdi + " · "));
        EXPECT_THAT(out.page, HasSubstr("<div class=\"b unsent\">" + bdi + " unsent a message</div>"));

        EXPECT_THAT(out.json, Not(HasSubstr(leftToRight)));
        EXPECT_THAT(out.json, Not(HasSubstr(popIsolate)));
        const Exporter::Document& document = out.document;
        // From here on the decoded document is checked. Its names and captions are plain text,
        // with the same wording as the page but neither elements nor isolates.
        EXPECT_EQ(document.conversation, c.conversation);
        ASSERT_EQ(document.participants.size(), 2u);
        EXPECT_EQ(document.participants[0].name, c.cleaned);
        ASSERT_EQ(document.messages.size(), 4u);
        EXPECT_EQ(document.messages[0].from, c.cleaned);
        ASSERT_EQ(document.messages[0].reactions.size(), 1u);
        // The reaction's sender takes the same path as a message's sender, fallback to the address
        // included.
        EXPECT_EQ(document.messages[0].reactions[0].from, c.cleaned);
        EXPECT_EQ(document.messages[2].caption, "You added " + c.cleaned);
        EXPECT_EQ(document.messages[3].from, c.cleaned);
        EXPECT_EQ(document.messages[3].caption, c.cleaned + " unsent a message");
    }
}

}  // namespace
}  // namespace cobaltmere::archive
