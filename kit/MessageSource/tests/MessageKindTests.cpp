/*
 * Pins the words used for message kinds and finding severities, checking the kinds through both
 * the text functions and JSON, and the severities through the text functions alone.
 */
#include "MessageSource/ClassifierFinding.h"
#include "MessageSource/Identifiers.h"
#include "MessageSource/MessageKind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cobaltmere::messagesource {
namespace {

TEST(MessageKind, WordsRoundTripInDeclarationOrder) {
    const char* words[] = {"text", "tapback", "sticker", "system", "app", "audio", "location"};
    // Stops the test on a mismatch, because the loop would otherwise read words past its end.
    ASSERT_EQ(std::size(words), kAllMessageKinds.size());
    for (std::size_t index = 0; index < kAllMessageKinds.size(); ++index) {
        EXPECT_EQ(toText(kAllMessageKinds[index]), words[index]);
        EXPECT_EQ(messageKindFromText(words[index]), kAllMessageKinds[index]);
        EXPECT_EQ(nlohmann::json(kAllMessageKinds[index]).dump(), std::string("\"") + words[index] + "\"");
    }
    EXPECT_EQ(messageKindFromText("Text"), std::nullopt);
    EXPECT_EQ(messageKindFromText(""), std::nullopt);
    // Bad JSON fails in two ways: an unknown word throws DataCorruptedError, while a value that
    // isn't a string throws the library's own type_error.
    EXPECT_THROW(nlohmann::json("reaction").get<MessageKind>(), DataCorruptedError);
    EXPECT_THROW(nlohmann::json(1).get<MessageKind>(), nlohmann::json::type_error);
}

TEST(ClassifierFinding, SeverityWords) {
    EXPECT_EQ(toText(ClassifierFinding::Severity::info), "info");
    EXPECT_EQ(toText(ClassifierFinding::Severity::warning), "warning");
    EXPECT_EQ(toText(ClassifierFinding::Severity::error), "error");
    EXPECT_EQ(findingSeverityFromText("error"), ClassifierFinding::Severity::error);
    // The lookup is case-sensitive, as it is for kinds.
    EXPECT_EQ(findingSeverityFromText("Error"), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::messagesource
