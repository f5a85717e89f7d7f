/*
 * Writes two rows through FullTextRowWriter into the fixture's message_fts and searches them with
 * folded terms, to show that each column is folded when written and can be searched by its own
 * name.
 */
#include "Archive/Search/FullTextRow.h"
#include "TestSupport/FixtureArchive.h"

#include <gtest/gtest.h>

namespace cobaltmere::search {
namespace {

using testsupport::FixtureArchive;

std::vector<std::int64_t> matches(sqlitekit::Connection& connection, const std::string& expression) {
    std::vector<std::int64_t> rows;
    for (const auto& row :
         connection.query("SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid", expression)) {
        rows.push_back(*row.int64("rowid"));
    }
    return rows;
}

TEST(FullTextRowWriter, FoldsEveryColumnSoFoldedTermsFindIt) {
    FixtureArchive fixture;
    FullTextRowWriter writer(fixture.connection());
    // The versionID is the rowid that a search gives back, hence 7 and 8 in the cases.
    writer.insert({.versionID = 7,
                   .text = u"Crème BRÛLÉE tonight",
                   .sender = "Ｊｏｓé",
                   .chatName = "Café Crew",
                   .attachmentNames = "Menu.PDF"});
    writer.insert({.versionID = 8, .text = u"nothing here"});
    struct Case {
        const char* expression;
        std::vector<std::int64_t> expected;
    };
    // The last case looks in the sender column for a word that only row 8's text holds, so a match
    // would mean that columns were mixed up.
    const Case cases[] = {
        {"\"creme\" \"brulee\"", {7}}, {"sender : \"jose\"", {7}},     {"chat_name : \"cafe\"", {7}},
        {"attachment_names : \"pdf\"", {7}}, {"\"nothing\"", {8}},     {"sender : \"nothing\"", {}},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(matches(fixture.connection(), testCase.expression), testCase.expected) << testCase.expression;
    }
}

}  // namespace
}  // namespace cobaltmere::search
