// The numbers of the media helper's frames, read from text as the other side wrote it: the
// application must treat the helper's replies as hostile (a helper can be taken over by the
// file it decoded), and the helper the requests as no more than well-formed. These tests also
// run in the sanitizer build, where reading a float into an integer out of range would stop them.
#include "Media/MediaProtocol.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app::media {
namespace {

// A frame's text with `marker` replaced by `value`.
std::string with(std::string text, std::string_view marker, std::string_view value) {
    // Replaces the first match and no other. A missing marker is reported through EXPECT_NE
    // without stopping the test, and the check after it keeps replace from being called with npos,
    // which would throw std::out_of_range. The text then comes back unchanged.
    const std::size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    if (at != std::string::npos) text.replace(at, marker.size(), value);
    return text;
}

// Values no integer field takes: floats, numbers beyond any integer type, text and the other
// kinds of JSON, and numbers beyond every field's own range.
const std::vector<std::string_view> kNotIntegers = {
    "1.0",
    "2.5",
    "204333333333333333333333333333333333333333333333333333333333333333333333333333333333337",
    "1e300",
    "-1e300",
    "1e999",
    "18446744073709551616",
    "18446744073709551615",
    "9223372036854775808",
    "-9223372036854775809",
    "2147483648",
    "-2147483649",
    "\"5\"",
    "true",
    "null",
    "[1]",
    "{}",
};

// The three markers stand outside quotes, so a value is put in as raw JSON: 5 becomes a number,
// "5" with its quotes a string, and 1e999 a number no double could hold. They are in capitals so
// that the search does not stop at the lower-case member names.
constexpr std::string_view kRequest =
    R"({"operation":"page","path":"/a/Menu.pdf","kind":"pdf","typeHint":"","maxPixel":MAXPIXEL,"pixelSlot":SLOT,"page":PAGE})";

// No marker here is part of another, so the order of the replacements is free, unlike in reply().
std::string request(std::string_view maxPixel, std::string_view slot, std::string_view page) {
    return with(with(with(std::string(kRequest), "MAXPIXEL", maxPixel), "SLOT", slot), "PAGE", page);
}

// Together with the test after it, this pins both ends of the ranges: 8192 and 3 are read while
// 8193 and 4 are refused, and 0, -1 and 0 are read while -1, -2 and -1 are refused.
TEST(MediaProtocol, RequestsWithIntegersInRangeAreRead) {
    const std::optional<MediaRequest> read = decodeRequest(request("8192", "3", "41"));
    // ASSERT rather than EXPECT, because the lines below dereference the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->operation, Operation::page);
    EXPECT_EQ(read->maxPixel, 8192);
    EXPECT_EQ(read->pixelSlot, 3);
    EXPECT_EQ(read->page, 41);

    // The lower end of all three fields at once; a slot of -1 is a legal value and also the
    // default when the slot is left out.
    const std::optional<MediaRequest> lowest = decodeRequest(request("0", "-1", "0"));
    ASSERT_TRUE(lowest.has_value());
    EXPECT_EQ(lowest->pixelSlot, -1);

    // Fields left out take their defaults.
    const std::optional<MediaRequest> bare = decodeRequest(R"({"operation":"size","path":"/a/b.jpg"})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->maxPixel, 0);
    EXPECT_EQ(bare->pixelSlot, -1);
    EXPECT_EQ(bare->page, 0);

    // A round trip through encodeRequest. The three numbers differ from their defaults of 0, -1
    // and 0, so a field lost on either side would show up as its default.
    MediaRequest written;
    written.operation = Operation::thumbnail;
    written.path = "/store/ab/cd";
    written.maxPixel = 512;
    written.pixelSlot = 2;
    written.page = 7;
    const std::optional<MediaRequest> again = decodeRequest(encodeRequest(written));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->maxPixel, 512);
    EXPECT_EQ(again->pixelSlot, 2);
    EXPECT_EQ(again->page, 7);
}

// Spoils one field at a time while the other two keep values inside their ranges (256, 1 and 0),
// so a refusal can be put down to the field named in the message.
TEST(MediaProtocol, ARequestWithAnyIntegerFieldNotAnIntegerInItsRangeIsABadFrame) {
    struct Field {
        std::string_view name;
        std::vector<std::string_view> outOfRange;
    };
    // The values just outside each range, and some further out. The page has no upper entry of its
    // own: its first refused value above zero is 2147483648, from kNotIntegers.
    const Field fields[] = {
        {"maxPixel", {"-1", "8193", "100000"}},
        {"pixelSlot", {"-2", "4", "100"}},
        {"page", {"-1", "-100"}},
    };
    for (const Field& field : fields) {
        // A copy, because the shared list is const and each field adds its own values: maxPixel is
        // tried with 17 + 3 = 20 texts, page with 17 + 2 = 19.
        std::vector<std::string_view> values = kNotIntegers;
        values.insert(values.end(), field.outOfRange.begin(), field.outOfRange.end());
        for (const std::string_view value : values) {
            const std::string text = request(field.name == "maxPixel" ? value : "256",
                                             field.name == "pixelSlot" ? value : "1", field.name == "page" ? value : "0");
            EXPECT_FALSE(decodeRequest(text).has_value()) << field.name << " = " << value;
        }
    }
}

TEST(MediaProtocol, TheRequestThatOnceReachedUndefinedBehaviourIsABadFrame) {
    // Kept exactly as found, odd member names included. The number is too long for any integer
    // type, so a parser that falls back to a double gets a value whose conversion to int is
    // undefined.
    const std::string_view found =
        R"({"operation":"page","path":"/a/Menu.pdff","typeHint":"","maxPixel":204333333333333333333333333333333333333333333333333333333333333333333333333333333333337,"pe":3})";
    EXPECT_FALSE(decodeRequest(found).has_value());
}

// As in kRequest, the markers are bare, so a value is placed as raw JSON. IMAGEWIDTH and
// IMAGEHEIGHT contain WIDTH and HEIGHT, which is why reply() has to mind its order.
constexpr std::string_view kReply =
    R"({"ok":true,"width":WIDTH,"height":HEIGHT,"seconds":SECONDS,"pages":PAGES,"image":{"width":IMAGEWIDTH,"height":IMAGEHEIGHT,"alpha":false,"bytesPerLine":BYTESPERLINE}})";

// The defaults make an acceptable reply to kPageAsked: a 4 by 2 picture at four bytes a pixel
// gives 16 bytes a line, and a count of 3 covers page 0. A test overwrites one member and leaves
// the rest valid.
struct ReplyFields {
    std::string_view width = "4";
    std::string_view height = "2";
    std::string_view seconds = "0";
    std::string_view pages = "3";
    std::string_view imageWidth = "4";
    std::string_view imageHeight = "2";
    std::string_view bytesPerLine = "16";
};

// The image markers go first because they contain the plain ones. Once they are gone, WIDTH and
// HEIGHT each have a single match wherever they stand in the template; the other way round, the
// result would depend on the outer members coming before the image.
std::string reply(const ReplyFields& fields) {
    std::string text(kReply);
    text = with(text, "IMAGEWIDTH", fields.imageWidth);
    text = with(text, "IMAGEHEIGHT", fields.imageHeight);
    text = with(text, "BYTESPERLINE", fields.bytesPerLine);
    text = with(text, "WIDTH", fields.width);
    text = with(text, "HEIGHT", fields.height);
    text = with(text, "SECONDS", fields.seconds);
    return with(text, "PAGES", fields.pages);
}

// The reply of kReply: a page with its count.
const MediaRequest kPageAsked{.operation = Operation::page};

TEST(MediaProtocol, RepliesWithNumbersInRangeAreRead) {
    const std::optional<ReplyShell> shell = decodeReplyHeader(reply({}), kPageAsked);
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->reply.size, QSize(4, 2));
    EXPECT_EQ(shell->reply.pages, 3);
    EXPECT_DOUBLE_EQ(shell->reply.seconds, 0);
    // The image already has its size here although no pixels have been given: the shell is made
    // from the header alone.
    EXPECT_EQ(shell->reply.image.size(), QSize(4, 2));
    // The bytes of pixels the header announces: 16 bytes a line times 2 lines is 32.
    EXPECT_EQ(shell->pixelBytes, 32u);

    // A size that could not be read travels as QSize's own (-1, -1); a duration may be whole.
    const MediaRequest duration{.operation = Operation::duration};
    // This reply also leaves out pages and image, so it shows that a missing page count reads as
    // 0.
    const std::optional<ReplyShell> unread =
        decodeReplyHeader(R"({"ok":false,"width":-1,"height":-1,"seconds":12})", duration);
    ASSERT_TRUE(unread.has_value());
    EXPECT_FALSE(unread->reply.size.isValid());
    EXPECT_DOUBLE_EQ(unread->reply.seconds, 12);
    EXPECT_EQ(unread->reply.pages, 0);

    // A round trip through encodeReplyHeader with no image set; the null image at the end shows
    // that none is made up on the way.
    MediaReply written;
    written.ok = true;
    written.size = QSize(4032, 3024);
    written.seconds = 3.25;
    const std::optional<ReplyShell> again = decodeReplyHeader(encodeReplyHeader(written), duration);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->reply.size, QSize(4032, 3024));
    EXPECT_DOUBLE_EQ(again->reply.seconds, 3.25);
    EXPECT_TRUE(again->reply.image.isNull());
}

TEST(MediaProtocol, AReplyWithAnyNumberNotInItsRangeIsABadFrame) {
    struct Field {
        std::string_view name;
        // A pointer to member lets the table say which field of ReplyFields to spoil, so one loop
        // serves all six fields.
        std::string_view ReplyFields::*member;
        std::vector<std::string_view> outOfRange;
    };
    // The outer width and height start at -2 because -1 is legal there, as the size that could not
    // be read. An image has no such value, so 0 and -1 are both refused. For bytesPerLine, 15 is
    // one byte short of a line of 4 pixels at 4 bytes each.
    const Field fields[] = {
        {"width", &ReplyFields::width, {"-2", "-100"}},
        {"height", &ReplyFields::height, {"-2", "-100"}},
        {"pages", &ReplyFields::pages, {"-1"}},
        {"image width", &ReplyFields::imageWidth, {"0", "-1", "8193"}},
        {"image height", &ReplyFields::imageHeight, {"0", "-1", "8193"}},
        {"image bytesPerLine", &ReplyFields::bytesPerLine, {"0", "-16", "15", "536870913"}},
    };
    for (const Field& field : fields) {
        std::vector<std::string_view> values = kNotIntegers;
        values.insert(values.end(), field.outOfRange.begin(), field.outOfRange.end());
        for (const std::string_view value : values) {
            // Built anew for each value, so that the previous bad value does not linger and cause
            // the refusal.
            ReplyFields fieldsOfReply;
            fieldsOfReply.*field.member = value;
            const std::string text = reply(fieldsOfReply);
            EXPECT_FALSE(decodeReplyHeader(text, kPageAsked).has_value()) << field.name << " = " << value;
            // The same header must also fail in decodeReply. The 32 bytes match what the default
            // header announces, so when the outer width, the height or the page count is spoilt,
            // the amount of pixels gives no other ground for refusal.
            EXPECT_FALSE(decodeReply(text, std::string(32, '\0'), kPageAsked).has_value()) << field.name << " = " << value;
        }
    }

    // The duration is a number of seconds: never text, never negative, never beyond a double.
    const MediaRequest duration{.operation = Operation::duration};
    // Seconds cannot share kNotIntegers, since 1.0 and 2.5 are good durations. The request is a
    // duration because a page's reply may not carry a duration at all, and would be refused
    // whatever the number's form.
    for (const std::string_view seconds : {"\"5\"", "-1", "-0.5", "1e999", "-1e999", "null", "true"}) {
        const std::string text = with(std::string(R"({"ok":true,"width":1,"height":1,"seconds":SECONDS})"), "SECONDS", seconds);
        EXPECT_FALSE(decodeReplyHeader(text, duration).has_value()) << "seconds = " << seconds;
    }
}

// A reply's header as a helper writes it, with the members given.
std::string replyHeaderWith(nlohmann::json members) {
    // The base is a valid header without picture, text or pages. Members of the same name are
    // replaced whole and others added, so a case can turn ok to false or set an image. The dump
    // has no whitespace, which the whitespace test relies on.
    nlohmann::json json{{"ok", true}, {"width", 1}, {"height", 1}, {"seconds", 0}};
    json.update(members);
    return json.dump();
}

// Four bytes a pixel with no padding, so the line length always agrees with the width and a case
// can fail for the sides alone: 320 gives 1280.
nlohmann::json announcedPicture(int width, int height) {
    return {{"width", width}, {"height", height}, {"alpha", false}, {"bytesPerLine", width * 4}};
}

// Checks the header against the request as well as against the ranges: the same header can be held
// for one request and refused for another. A picture 8192 wide, for example, is held when no side
// was asked and refused when the side was 320.
TEST(MediaProtocol, AReplyHoldsNoMoreThanItsRequestAskedFor) {
    const MediaRequest thumbnail{.operation = Operation::thumbnail, .maxPixel = 320};
    // maxPixel stays at 0, which asks for no side of its own; the general limit of 8192 still
    // holds.
    const MediaRequest anySide{.operation = Operation::thumbnail};
    const MediaRequest decode{.operation = Operation::decode, .maxPixel = 640};
    // Pages count from 0, so page 1 needs a count of at least 2. With a count of 1 a picture is
    // refused, but a failure carrying that count is held, since it tells how short the document
    // is.
    const MediaRequest page{.operation = Operation::page, .maxPixel = 2048, .page = 1};
    const MediaRequest duration{.operation = Operation::duration};
    const MediaRequest size{.operation = Operation::size};
    const MediaRequest text{.operation = Operation::text};
    struct Case {
        const char* name;
        MediaRequest asked;
        nlohmann::json members;
        // Whether decodeReplyHeader is to accept the header.
        bool held;
    };
    // Most refused cases differ from a held one by a single member, so that the member is the
    // reason. When adding an operation or a reply member, add both the held and the refused form.
    const Case cases[] = {
        {"a thumbnail at its side", thumbnail, {{"image", announcedPicture(320, 240)}}, true},
        {"a thumbnail wider than asked", thumbnail, {{"image", announcedPicture(321, 10)}}, false},
        {"a thumbnail taller than asked", thumbnail, {{"image", announcedPicture(10, 321)}}, false},
        {"a thumbnail of the largest side", thumbnail, {{"image", announcedPicture(8192, 8192)}}, false},
        {"a thumbnail with no side asked", anySide, {{"image", announcedPicture(8192, 10)}}, true},
        {"a thumbnail with a page count", thumbnail, {{"image", announcedPicture(32, 32)}, {"pages", 2}}, false},
        {"a thumbnail with a duration", thumbnail, {{"image", announcedPicture(32, 32)}, {"seconds", 1.5}}, false},
        {"a thumbnail with a text", thumbnail, {{"image", announcedPicture(32, 32)}, {"text", "x"}}, false},
        {"a thumbnail without its picture", thumbnail, nlohmann::json::object(), false},
        {"a picture on a failure", thumbnail, {{"ok", false}, {"image", announcedPicture(32, 32)}}, false},
        {"a failure with its reason", thumbnail, {{"ok", false}, {"text", "no walls"}}, true},
        {"a failure without a reason", thumbnail, {{"ok", false}}, true},
        {"a decode at its side", decode, {{"image", announcedPicture(480, 640)}}, true},
        {"a decode larger than asked", decode, {{"image", announcedPicture(641, 480)}}, false},
        {"a decode without its picture", decode, nlohmann::json::object(), false},
        {"a page with its count", page, {{"image", announcedPicture(1448, 2048)}, {"pages", 2}}, true},
        {"a page larger than asked", page, {{"image", announcedPicture(1448, 2049)}, {"pages", 2}}, false},
        {"a page of a document too short for it", page, {{"image", announcedPicture(10, 10)}, {"pages", 1}}, false},
        {"a page with no count", page, {{"image", announcedPicture(10, 10)}}, false},
        {"a page with its count but not its picture", page, {{"pages", 2}}, false},
        {"a page beyond the count, said", page, {{"ok", false}, {"pages", 1}}, true},
        {"a page with a duration", page, {{"image", announcedPicture(10, 10)}, {"pages", 2}, {"seconds", 1}}, false},
        {"a duration", duration, {{"seconds", 3.25}}, true},
        {"the longest duration", duration, {{"seconds", kLongestSeconds}}, true},
        {"a duration too long for any file", duration, {{"seconds", 1e300}}, false},
        {"a duration with a picture", duration, {{"seconds", 3}, {"image", announcedPicture(1, 1)}}, false},
        {"a duration with a page count", duration, {{"seconds", 3}, {"pages", 1}}, false},
        {"a size", size, {{"width", 4032}, {"height", 3024}}, true},
        {"a size with a picture", size, {{"image", announcedPicture(1, 1)}}, false},
        {"a size with a duration", size, {{"seconds", 0.5}}, false},
        {"a size with a text", size, {{"text", "x"}}, false},
        {"a text", text, {{"text", "hello"}}, true},
        {"a text with a picture", text, {{"text", "hello"}, {"image", announcedPicture(1, 1)}}, false},
        {"a text with its encoding", text, {{"text", "hello"}, {"encoding", "Shift_JIS"}}, true},
        {"a text with an encoding of other characters", text, {{"text", "hello"}, {"encoding", "Shift JIS"}}, false},
        {"a text with an encoding of markup", text, {{"text", "hello"}, {"encoding", "<b>x</b>"}}, false},
        {"a text with an overlong encoding", text, {{"text", "hello"}, {"encoding", std::string(33, 'a')}}, false},
        {"a failure with an encoding", text, {{"ok", false}, {"text", "not text"}, {"encoding", "GB18030"}}, false},
        {"a thumbnail with an encoding", thumbnail, {{"image", announcedPicture(32, 32)}, {"encoding", "GB18030"}}, false},
        {"a text with another encoding it may be in", text,
         {{"text", "hello"}, {"encoding", "GB18030"}, {"otherEncoding", "Big5"}}, true},
        {"a text with another encoding alone", text, {{"text", "hello"}, {"otherEncoding", "Big5"}}, false},
        {"a text with another encoding of markup", text,
         {{"text", "hello"}, {"encoding", "GB18030"}, {"otherEncoding", "<b>x</b>"}}, false},
        {"a text with an overlong other encoding", text,
         {{"text", "hello"}, {"encoding", "GB18030"}, {"otherEncoding", std::string(33, 'a')}}, false},
    };
    for (const Case& test : cases) {
        const std::string written = replyHeaderWith(test.members);
        EXPECT_EQ(decodeReplyHeader(written, test.asked).has_value(), test.held) << test.name << ": " << written;
    }
}

// The length of a number as written is judged, not just its value: the long forms below would pass
// a check of the range for a duration.
TEST(MediaProtocol, ANumberLongerThanAnyAHelperWritesIsRefusedHoweverLittleItIsWorth) {
    const MediaRequest duration{.operation = Operation::duration};
    const MediaRequest size{.operation = Operation::size};
    const auto withSeconds = [](std::string_view seconds) {
        return with(std::string(R"({"ok":true,"width":1,"height":1,"seconds":SECONDS})"), "SECONDS", seconds);
    };
    // As long as a double is written.
    EXPECT_TRUE(decodeReplyHeader(withSeconds("-0"), size).has_value());
    // Seventeen significant digits and a three-digit exponent, about the longest form in which a
    // double needs to be written. The next line has 0.1 + 0.2, which is dumped as
    // 0.30000000000000004.
    EXPECT_TRUE(decodeReplyHeader(withSeconds("1.2345678901234567e-300"), duration).has_value());
    EXPECT_TRUE(decodeReplyHeader(replyHeaderWith({{"seconds", 0.1 + 0.2}}), duration).has_value());
    // Longer ones read as 0, as an honest duration, as an honest size's no duration.
    for (const std::string& seconds :
         {"0." + std::string(400, '0') + "1", "3.25" + std::string(40, '0'), "1" + std::string(40, '0') + "e-40"}) {
        // The three texts are worth 0 (too small for a double), 3.25 and 1. For the size request
        // the first is the telling one, since a size with a nonzero duration is refused anyway.
        for (const MediaRequest& asked : {duration, size}) {
            EXPECT_FALSE(decodeReplyHeader(withSeconds(seconds), asked).has_value())
                << seconds << " for " << toText(asked.operation);
        }
    }
}

TEST(MediaProtocol, AHeaderOfAnyOtherShapeIsRefusedBeforeAnythingOfItIsBuilt) {
    const MediaRequest asked{.operation = Operation::thumbnail, .maxPixel = 320};
    // The control: the plain header is held, so the refusals below come from what each shape
    // changes.
    ASSERT_TRUE(decodeReplyHeader(replyHeaderWith({{"image", announcedPicture(4, 2)}}), asked).has_value());
    // One object for the image and 1000 nested in it need 1001 closing braces. The result is
    // balanced, well-formed JSON, so it has to be refused for its shape and not for a syntax
    // error.
    std::string deep = R"({"image":)";
    for (int level = 0; level < 1000; ++level) deep += R"({"width":)";
    deep += "1" + std::string(1001, '}');
    // Unknown names at both levels, arrays and objects where a text or number belongs, a good
    // header wrapped in an array, and two very deep nestings.
    const std::string shapes[] = {
        replyHeaderWith({{"unknown", 1}}),
        replyHeaderWith({{"image", {{"width", 4}, {"height", 2}, {"alpha", false}, {"bytesPerLine", 16}, {"unknown", 1}}}}),
        replyHeaderWith({{"text", {"a", "b"}}}),
        replyHeaderWith({{"pages", {{"count", 1}}}}),
        replyHeaderWith({{"image", {{"width", {{"width", 4}}}, {"height", 2}, {"alpha", false}, {"bytesPerLine", 16}}}}),
        replyHeaderWith({{"image", {{"width", {4}}, {"height", 2}, {"alpha", false}, {"bytesPerLine", 16}}}}),
        R"([{"ok":true,"width":1,"height":1,"seconds":0}])",
        deep,
        std::string(1000, '[') + std::string(1000, ']'),
    };
    for (const std::string& shape : shapes) {
        // The message is cut to 200 characters because the nested shapes run to thousands.
        EXPECT_FALSE(decodeReplyHeader(shape, asked).has_value()) << shape.substr(0, 200);
    }
}

// A helper writes its header compact: whitespace anywhere outside a text can only pad a header
// out, and is refused wherever it stands; inside a text it is the text's own.
TEST(MediaProtocol, WhitespaceOutsideATextIsRefusedWhereverItStands) {
    const MediaRequest asked{.operation = Operation::thumbnail, .maxPixel = 320};
    // This header holds no text value, so the quotes in it enclose member names alone. A space put
    // inside a name makes it an unknown member, which is why a refusal can be expected at every
    // position.
    const std::string honest = replyHeaderWith({{"image", announcedPicture(4, 2)}});
    ASSERT_TRUE(decodeReplyHeader(honest, asked).has_value());
    for (const char space : {' ', '\t', '\n', '\r'}) {
        // The end is included: at equal to the size puts the whitespace after the closing brace.
        for (std::size_t at = 0; at <= honest.size(); ++at) {
            std::string padded = honest;
            padded.insert(at, 1, space);
            EXPECT_FALSE(decodeReplyHeader(padded, asked).has_value())
                << "whitespace " << int(space) << " at " << at << ": " << padded;
        }
    }
    const MediaRequest text{.operation = Operation::text};
    MediaReply spaced;
    spaced.ok = true;
    // Blanks at both ends and a line break within, so that trimming or skipping whitespace in the
    // text would show in the comparison.
    spaced.text = " \t a text\r\n of spaces  ";
    const std::optional<ReplyShell> read = decodeReplyHeader(encodeReplyHeader(spaced), text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->reply.text, spaced.text);
}

// Frames written to a file of memory and read back from its start.
class Frames {
public:
    // The file lives in memory and has no name on disk, so nothing is left behind; it goes when
    // its last descriptor is closed.
    Frames() : fd_(::memfd_create("frames", MFD_CLOEXEC)) { EXPECT_GE(fd_, 0); }
    // The object owns the descriptor. Keep it a local and do not copy it, as a copy would close
    // the same descriptor a second time.
    ~Frames() { ::close(fd_); }
    int fd() const { return fd_; }
    // Writing and reading share one file offset. Without this step after writing, a read would
    // start at the end and find nothing.
    void rewind() { ::lseek(fd_, 0, SEEK_SET); }
    // Writes the four-byte length that starts a frame, lowest byte first whatever the machine's
    // own order: 260 is 0x104 and goes out as 04 01 00 00. It is separate from the bytes, so a
    // test can announce any size.
    void writeLength(std::uint32_t size) {
        const char length[4] = {static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                                static_cast<char>((size >> 16) & 0xFF), static_cast<char>((size >> 24) & 0xFF)};
        EXPECT_EQ(::write(fd_, length, sizeof length), 4);
    }
    void writeBytes(const std::string& bytes) {
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_;
};

TEST(MediaProtocol, AJSONFrameIsReadUpToTheLongestHonestHeaderAndRefusedBeyondIt) {
    // The longest reply a helper writes: both texts at their longest, every byte an escape.
    MediaReply longest;
    longest.ok = true;
    // JSON has to write the byte 0x01 as a six-character escape, a backslash and u0001, so each
    // text takes six times its length in the header. If either text limit grows,
    // kMaximumHeaderBytes must still hold six times both and the member names.
    longest.text = std::string(kMaximumTextBytes, '\x01');
    longest.missingLayers = std::string(kMaximumMissingLayersBytes, '\x01');
    Frames honest;
    ASSERT_TRUE(writeReply(honest.fd(), longest));
    honest.rewind();
    std::string header;
    ASSERT_TRUE(readFrame(honest.fd(), header));
    const std::optional<ReplyShell> shell = decodeReplyHeader(header, MediaRequest{.operation = Operation::text});
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->reply.text, longest.text);

    // A request padded past the bound: well-formed, but never read.
    for (const std::uint32_t size : {kMaximumHeaderBytes, kMaximumHeaderBytes + 1}) {
        std::string padded = R"({"operation":"size","path":"/a/b.jpg"})";
        padded.resize(size, ' ');
        Frames frames;
        // The frame is put together by hand because writeFrame refuses the longer size, as the
        // last check of this loop shows.
        frames.writeLength(size);
        frames.writeBytes(padded);
        frames.rewind();
        std::string read;
        EXPECT_EQ(readFrame(frames.fd(), read), size == kMaximumHeaderBytes) << size;
        // Holds for the refused frame too: the buffer must not have been grown to the announced
        // length.
        EXPECT_LE(read.size(), kMaximumHeaderBytes) << size;
        if (size > kMaximumHeaderBytes) {
            // The offset stands just after the four length bytes, so the refusal came from the
            // announced length before any of the body was taken in.
            EXPECT_EQ(::lseek(frames.fd(), 0, SEEK_CUR), 4) << "only its length was read";
        }
        // The writing side keeps the same bound: exactly kMaximumHeaderBytes goes through and one
        // byte more does not.
        EXPECT_EQ(writeFrame(frames.fd(), padded), size == kMaximumHeaderBytes) << size << ": written";
    }
}

}  // namespace
}  // namespace cobaltmere::app::media
