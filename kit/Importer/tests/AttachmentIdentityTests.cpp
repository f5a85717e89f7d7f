/*
 * Tests how an attachment from a source is recognised among those an archive already has. The
 * match takes the attachment, its part index, a map from part index to guid, the existing
 * attachments and the IDs already claimed, and gives back an ID with the rule that found it, or
 * nothing. The rules are tried from the guid through the part index to the transfer name, and a
 * claimed ID is passed over by each.
 */
#include "Importer/AttachmentIdentity.h"

#include <gtest/gtest.h>

namespace cobaltmere::importer {
namespace {

using AttachmentIdentity::Existing;
using AttachmentIdentity::Match;
using AttachmentIdentity::Rule;

// Sets nothing but the guid, so a test fills in just the fields its rule looks at.
messagesource::SourceAttachment source(std::string guid) {
    messagesource::SourceAttachment attachment;
    attachment.guid = messagesource::AttachmentGUID(std::move(guid));
    return attachment;
}

TEST(AttachmentIdentity, BareDropsOnlyANumericPartPrefix) {
    // The prefix goes only when "at_", at least one digit and a second underscore are all there.
    // It is removed once: "at_1_2_X" gives "2_X", not "X". The letters must be lower case.
    const struct {
        std::string guid;
        std::string bare;
    } cases[] = {
        {"at_0_5F2C", "5F2C"},
        {"at_12_5F2C", "5F2C"},
        {"at_x_5F2C", "at_x_5F2C"},
        {"at__5F2C", "at__5F2C"},
        {"at_3", "at_3"},
        {"AT_0_5F2C", "AT_0_5F2C"},
        // Digits of another script count as numeric.
        {"at_\xd9\xa3_5F2C", "5F2C"},
        {"at_1_2_X", "2_X"},
        {"5F2C", "5F2C"},
    };
    for (const auto& example : cases) EXPECT_EQ(AttachmentIdentity::bare(example.guid), example.bare) << example.guid;
}

TEST(AttachmentIdentity, MatchesByBareGUIDOrAliasAndNeverAClaimedOne) {
    // Guids are compared in their bare form, so "at_1_ABC" finds the existing "ABC".
    const std::vector<Existing> plain{{.id = 7, .guid = "ABC"}};
    EXPECT_EQ(AttachmentIdentity::match(source("at_1_ABC"), std::nullopt, {}, plain, {}),
              (Match{7, Rule::byOriginalGUID}));
    // Aliases are bared too: "at_0_ABC" and "at_1_ABC" both come down to "ABC", although their
    // part numbers differ.
    const std::vector<Existing> aliased{{.id = 3, .guid = "OTHER"}, {.id = 8, .guid = "X", .aliases = {"at_0_ABC"}}};
    EXPECT_EQ(AttachmentIdentity::match(source("at_1_ABC"), std::nullopt, {}, aliased, {}),
              (Match{8, Rule::byOriginalGUID}));
    auto withOriginal = source("NEW");
    // The attachment's own guid matches nothing here; its original guid does, and the result names
    // the same rule.
    withOriginal.originalGUID = messagesource::AttachmentGUID("at_2_ABC");
    EXPECT_EQ(AttachmentIdentity::match(withOriginal, std::nullopt, {}, plain, {}), (Match{7, Rule::byOriginalGUID}));

    // The 7 is already claimed, so one existing attachment cannot be given to two from the source.
    EXPECT_EQ(AttachmentIdentity::match(source("at_1_ABC"), std::nullopt, {}, plain, {7}), std::nullopt);
    EXPECT_EQ(AttachmentIdentity::match(source("ABC"), std::nullopt, {}, {}, {}), std::nullopt);
}

TEST(AttachmentIdentity, PlaceholderMatchesOnlyWhenTheHiddenFlagsAgree) {
    // Part 1 of the message names the guid P. Both existing attachments answer to it, one by guid
    // and one by alias, and only the hidden flag tells them apart.
    const std::map<int, std::string> parts{{1, "P"}};
    const std::vector<Existing> existing{{.id = 4, .guid = "P", .isHidden = true},
                                         {.id = 5, .guid = "Q", .aliases = {"P"}, .isHidden = false}};
    EXPECT_EQ(AttachmentIdentity::match(source("S"), 1, parts, existing, {}), (Match{5, Rule::byPartIndex}));
    auto hidden = source("S");
    hidden.hideAttachment = true;
    EXPECT_EQ(AttachmentIdentity::match(hidden, 1, parts, existing, {}), (Match{4, Rule::byPartIndex}));
    // Another index, or no index, says nothing.
    EXPECT_EQ(AttachmentIdentity::match(source("S"), 2, parts, existing, {}), std::nullopt);
    EXPECT_EQ(AttachmentIdentity::match(source("S"), std::nullopt, parts, existing, {}), std::nullopt);
}

TEST(AttachmentIdentity, TransferNamePrefersTheEqualSizeElseTheFirst) {
    // All three share a name, and the third is a sticker. A sticker and an ordinary attachment are
    // not matched with each other by name.
    const std::vector<Existing> existing{{.id = 1, .guid = "A", .transferName = "IMG.jpg", .totalBytes = 10},
                                         {.id = 2, .guid = "B", .transferName = "IMG.jpg", .totalBytes = 20},
                                         {.id = 3, .guid = "C", .transferName = "IMG.jpg", .totalBytes = 30,
                                          .isSticker = true}};
    // Size 20 picks the equal one, ID 2. Size 30 belongs only to the sticker, which is out of the
    // running, so the first ordinary one, ID 1, is taken. An empty or absent name matches nothing,
    // and case counts.
    const struct {
        std::int64_t size;
        std::optional<std::string> name;
        std::optional<Match> expected;
    } cases[] = {
        {20, "IMG.jpg", Match{2, Rule::byTransferName}},
        {30, "IMG.jpg", Match{1, Rule::byTransferName}},
        {10, "", std::nullopt},
        {10, std::nullopt, std::nullopt},
        {10, "img.jpg", std::nullopt},
    };
    for (const auto& example : cases) {
        auto attachment = source("S");
        attachment.totalBytes = example.size;
        attachment.transferName = example.name;
        EXPECT_EQ(AttachmentIdentity::match(attachment, std::nullopt, {}, existing, {}), example.expected)
            << example.size << " " << example.name.value_or("(none)");
    }
    auto sticker = source("S");
    sticker.transferName = "IMG.jpg";
    sticker.isSticker = true;
    // The sticker flag alone leads to ID 3, past the two that come before it in the list.
    EXPECT_EQ(AttachmentIdentity::match(sticker, std::nullopt, {}, existing, {}), (Match{3, Rule::byTransferName}));
}

TEST(AttachmentIdentity, RulesAreTriedInOrder) {
    // The transfer name points at 1, the placeholder at 2, the guid at 3: the guid wins, then
    // the placeholder once 3 is claimed.
    const std::vector<Existing> existing{{.id = 1, .guid = "A", .transferName = "f.png"},
                                         {.id = 2, .guid = "P", .transferName = "g.png"},
                                         {.id = 3, .guid = "at_0_S", .transferName = "h.png"}};
    auto attachment = source("S");
    attachment.transferName = "f.png";
    const std::map<int, std::string> parts{{0, "P"}};
    EXPECT_EQ(AttachmentIdentity::match(attachment, 0, parts, existing, {}), (Match{3, Rule::byOriginalGUID}));
    EXPECT_EQ(AttachmentIdentity::match(attachment, 0, parts, existing, {3}), (Match{2, Rule::byPartIndex}));
    // With 2 and 3 claimed, only the name is left, so the weakest rule decides only when the
    // others have nothing free to offer.
    EXPECT_EQ(AttachmentIdentity::match(attachment, 0, parts, existing, {2, 3}), (Match{1, Rule::byTransferName}));
    EXPECT_EQ(AttachmentIdentity::toText(Rule::byTransferName), "transfer_name");
}

}  // namespace
}  // namespace cobaltmere::importer
