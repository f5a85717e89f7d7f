/*
 * Checks the store file code on a temporary folder: ordered writes, the permissions left on disk,
 * error reporting, and conversion between dates and JSON numbers. The writer tests pass a change
 * number plus a closure that makes the text, then look at the returned error and the file.
 */
#include "MCP/StoreFile.h"

#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace cobaltmere::mcp::storefile {
namespace {

using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;

// Masking drops the file type bits, so a regular file of mode 0100600 gives 0600. A failed stat
// gives 0, which cannot match the modes expected below.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(SerialFileWriter, AnOlderChangeNeverReplacesALaterOne) {
    TempDirectory folder;
    SerialFileWriter writer(folder / "a" / "b" / "store.json");
    EXPECT_EQ(writer.write(2, [] { return std::string("second"); }), std::nullopt);
    bool encoded = false;
    // Change 1 arrives after change 2: no error is reported, and its closure must not even run.
    EXPECT_EQ(writer.write(1, [&] {
        encoded = true;
        return std::string("first");
    }),
              std::nullopt);
    EXPECT_FALSE(encoded);
    EXPECT_EQ(readFile(folder / "a" / "b" / "store.json"), "second");
    EXPECT_EQ(writer.write(3, [] { return std::string("third"); }), std::nullopt);
    EXPECT_EQ(readFile(folder / "a" / "b" / "store.json"), "third");

    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(folder / "a" / "b" / "store.json"), 0600u);
}

TEST(SerialFileWriter, FailureIsDescribedAndWithoutFileNothingHappens) {
    TempDirectory folder;
    // A regular file stands where a folder is needed, so the folder cannot be made.
    writeFile(folder / "file", "");
    SerialFileWriter blocked(folder / "file" / "store.json");
    const auto failure = blocked.write(1, [] { return std::string("x"); });
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("cannot create the folder"), std::string::npos) << *failure;

    SerialFileWriter none(std::nullopt);
    EXPECT_EQ(none.write(1, [] { return std::string("x"); }), std::nullopt);
}

TEST(StoreDates, SecondsSince1970WithMicroseconds) {
    const Date whole = Date(std::chrono::seconds(1'718'474'645));
    // The final microsecond would vanish if either conversion rounded to milliseconds.
    const Date fraction = whole + std::chrono::microseconds(250'001);
    EXPECT_EQ(encodeDate(whole), JSONValue(1'718'474'645));
    EXPECT_EQ(decodeDate(encodeDate(fraction)), fraction);
    EXPECT_EQ(decodeDate(JSONValue::parse(encodeDate(fraction).encodedString()).value()), fraction);
    // Negative numbers are valid and mean moments before 1970.
    EXPECT_EQ(decodeDate(JSONValue(-1.5)), Date(std::chrono::milliseconds(-1500)));
    for (const JSONValue& bad : {JSONValue("1"), JSONValue(true), JSONValue(), JSONValue(1e300), JSONValue(-1e12)}) {
        EXPECT_EQ(decodeDate(bad), std::nullopt) << bad.encodedString();
    }
}

}  // namespace
}  // namespace cobaltmere::mcp::storefile
