/*
 * Exercises the path from an address book to proposed names. Contact rows or cards are filed in an
 * index under the normalized phone number or e-mail address, the handles of a run are looked up
 * there, and a match becomes a candidate whose evidence quotes the value as it was written. One
 * source works on rows given in memory, the other on a store that has to grant access before it is
 * read. The folder store is tested on real files in temporary directories, because links, pipes,
 * modes and sizes decide what it reads, and what it leaves out has to show in the status.
 */
#include "Enrichment/Sources/AddressBookSources.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/VCardWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace cobaltmere::enrichment {
namespace {

using messagesource::PhoneNumberNormalizer;
using testsupport::TempDirectory;
using testsupport::writeFile;

const PhoneNumberNormalizer normalizer("1");

EnrichmentHandle handle(const std::string& address) {
    return EnrichmentHandle{address, address, normalizer.identity(address), {1}};
}

// A value the normalizer skips gets a second try with a plus sign in front, provided it has enough
// digits. 44 20 7946 0958 has 12 and becomes +442079460958, while 555 0100 has 7 and gets no key.
TEST(ContactIndex, KeysAreTheNormalizedFormWithARetryForLongNumbersWithoutAPlus) {
    const ContactIndex index(normalizer);
    const struct {
        const char* value;
        std::optional<std::string> key;
    } cases[] = {
        {"(415) 555-0100", "+14155550100"},
        {"+1 415 555 0100", "+14155550100"},
        {"Anna@Example.COM", "anna@example.com"},
        {"12345", std::nullopt},                // a short code
        {"a@", std::nullopt},                   // an at sign the normalizer refuses
        {"+12", std::nullopt},                  // a plus sign, refused
        {"555 0100", std::nullopt},             // skipped, and 7 digits are too few to retry
        // Skipped as written, but 11 or more digits are tried again with a "+".
        {"44 20 7946 0958", "+442079460958"},
        {"1234567890123456789", std::nullopt},  // too long either way
    };
    for (const auto& test : cases) EXPECT_EQ(index.key(test.value), test.key) << test.value;
    // Guards the premise of the retry row: if the normalizer itself accepted this value, the row
    // above would pass without the second try being used.
    ASSERT_EQ(normalizer.identity("44 20 7946 0958").kind(), messagesource::HandleIdentity::Kind::skipped);
}

// An entry is the pair of name and detail under one key, so the same name may stand there twice as
// long as the details differ.
TEST(ContactIndex, FilesTrimmedNamesOnceForEachDetail) {
    ContactIndex index(normalizer);
    index.add("  Anna \n", "(415) 555-0100", "one");
    index.add("Anna", "+14155550100", "one");  // the same name and detail: once
    index.add("Anna", "+14155550100", "two");
    index.add(" \n\t", "+14155550100", "blank");
    index.add("Bo", "12345", "no key");
    EXPECT_EQ(index.entries().size(), 1u);
    EXPECT_EQ(index.entries().at("+14155550100"),
              (std::vector<ContactIndex::Entry>{{"Anna", "one"}, {"Anna", "two"}}));
}

// Two rows for one number give two candidates when their stored text differs, because that text is
// part of the evidence; a row that repeats name, value and import is proposed once.
TEST(BackupAddressBookSource, ProposesExactMatchesWithTheImportThatStoredThem) {
    BackupAddressBookSource source(
        {
            {"Anna Berg", "+14155550100", ContactKind::phone, 5},
            {"Anna Berg", "4155550100", ContactKind::phone, 5},  // normalizes alike: a second detail
            {"Anna Berg", "+14155550100", ContactKind::phone, 5},  // the same: once
            {"Bo", "bo@example.com", ContactKind::email, 2},
            {"Cy", "5550100", ContactKind::phone, 2},  // ends like a handle but is another number
        },
        normalizer);
    // The last handle shares its final seven digits with Cy's row and must stay without a
    // candidate: comparing by ending would give +19995550100 the name Cy. It and the short code
    // still count among the four handles looked up.
    const std::vector<EnrichmentHandle> handles{handle("+14155550100"), handle("BO@example.com"), handle("12345"),
                                                handle("+19995550100")};
    const SourceOutcome outcome = source.lookUp(handles, {});
    EXPECT_EQ(outcome.source, ContactSourceID::addressBook);
    EXPECT_EQ(outcome.status, SourceStatus::ran());
    EXPECT_EQ(outcome.handlesLookedUp, 4);
    EXPECT_EQ(outcome.requests, 0);
    EXPECT_EQ(outcome.candidates,
              (std::vector<NameCandidate>{
                  {"+14155550100", "Anna Berg", ContactSourceID::addressBook,
                   "On the backup's contact card \"Anna Berg\" (stored as +14155550100, import 5)", 0.95, true},
                  {"+14155550100", "Anna Berg", ContactSourceID::addressBook,
                   "On the backup's contact card \"Anna Berg\" (stored as 4155550100, import 5)", 0.95, true},
                  {"BO@example.com", "Bo", ContactSourceID::addressBook,
                   "On the backup's contact card \"Bo\" (stored as bo@example.com, import 2)", 0.95, true},
              }));

    BackupAddressBookSource empty({}, normalizer);
    const SourceOutcome none = empty.lookUp(handles, {});
    EXPECT_EQ(none.status, SourceStatus::ran());
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_EQ(none.handlesLookedUp, 4);
}

// A store that answers from the test.
class FakeStore final : public ContactStoreReading {
public:
    ContactsAccess state = ContactsAccess::granted;
    bool grants = false;
    bool throws = false;
    int requests = 0;
    std::vector<AddressCard> book;

    ContactsAccess access() const override { return state; }
    // The answer does not change state, so access() goes on reporting notDetermined after a grant.
    // A source that gets past this point has to go by the returned value.
    bool requestAccess() override {
        ++requests;
        return grants;
    }
    std::vector<AddressCard> cards(std::stop_token) override {
        if (throws) throw std::runtime_error("the book is locked");
        return book;
    }
    // Both arguments are written into the status, so a test can tell from the text which access
    // value the source passed and whether it says it asked.
    SourceStatus refusal(ContactsAccess access, bool asked) const override {
        return SourceStatus::permissionNotGranted(std::string(access == ContactsAccess::denied ? "denied" : "undetermined") +
                                                  (asked ? ", asked" : ""));
    }
};

// Access is asked for in one situation: it is undetermined and the caller allowed a request. The
// denied row sets both requestIfNeeded and grants and still expects 0 requests, so a refusal
// already given is not asked about again.
TEST(MacContactsSource, ReadsOnlyWithAccessAndSaysWhyNot) {
    const std::vector<EnrichmentHandle> handles{handle("+14155550100")};
    const struct {
        ContactsAccess state;
        bool requestIfNeeded;
        bool grants;
        bool throws;
        SourceStatus status;
        int requests;
    } cases[] = {
        {ContactsAccess::granted, false, false, false, SourceStatus::ran(), 0},
        {ContactsAccess::denied, true, true, false, SourceStatus::permissionNotGranted("denied"), 0},
        {ContactsAccess::notDetermined, false, true, false, SourceStatus::permissionNotGranted("undetermined"), 0},
        {ContactsAccess::notDetermined, true, false, false,
         SourceStatus::permissionNotGranted("undetermined, asked"), 1},
        {ContactsAccess::notDetermined, true, true, false, SourceStatus::ran(), 1},
        {ContactsAccess::granted, false, false, true, SourceStatus::failed("Contacts could not be read; look again later."),
         0},
    };
    for (const auto& test : cases) {
        auto store = std::make_shared<FakeStore>();
        store->state = test.state;
        store->grants = test.grants;
        store->throws = test.throws;
        store->book = {{"Anna", {"415 555 0100"}, {}}};
        MacContactsSource source(store, normalizer, test.requestIfNeeded);
        const SourceOutcome outcome = source.lookUp(handles, {});
        EXPECT_EQ(outcome.status, test.status);
        EXPECT_EQ(store->requests, test.requests);
        // A pass that did not run reports no handles as looked up, which keeps it apart from one
        // that ran and found nothing.
        const bool ran = test.status == SourceStatus::ran();
        EXPECT_EQ(outcome.candidates.size(), ran ? 1u : 0u);
        EXPECT_EQ(outcome.handlesLookedUp, ran ? 1 : 0);
    }
}

// Two spellings of one number normalize to the same key but stay separate candidates, since the
// evidence names the spelling on the card. The two Anna cards add to the same key in the order
// they were read.
TEST(MacContactsSource, IndexesPhonesThenAddressesWithTheValueAsWritten) {
    auto store = std::make_shared<FakeStore>();
    store->book = {{"Anna", {"415 555 0100", "(415) 555-0100"}, {"anna@example.com"}},
                   {"Anna", {"+1 415 555 0100"}, {}},
                   {"Bo", {}, {"Anna@Example.com"}}};
    MacContactsSource source(store, normalizer, false);
    const SourceOutcome outcome =
        source.lookUp({handle("+14155550100"), handle("anna@example.com"), handle("12345")}, {});
    // name is copied into the candidate and not moved, because the evidence in the same call reads
    // it too and C++ does not fix the order in which arguments are evaluated.
    const auto candidate = [](std::string key, std::string name, std::string as) {
        return NameCandidate(std::move(key), name, ContactSourceID::macContacts,
                             "On the Mac Contacts card \"" + name + "\" as " + as, 0.95, true);
    };
    EXPECT_EQ(outcome.candidates, (std::vector<NameCandidate>{
                                      candidate("+14155550100", "Anna", "415 555 0100"),
                                      candidate("+14155550100", "Anna", "(415) 555-0100"),
                                      candidate("+14155550100", "Anna", "+1 415 555 0100"),
                                      candidate("anna@example.com", "Anna", "anna@example.com"),
                                      candidate("anna@example.com", "Bo", "Anna@Example.com"),
                                  }));
    EXPECT_EQ(outcome.handlesLookedUp, 3);
}

std::string vcf(const std::string& name, const std::string& phone) {
    return testsupport::vCardText({.formattedName = name, .phones = {phone}});
}

// The folder store: what access says, what reading takes and leaves, and the reasons the place
// gives in this system's words.
TEST(VCardFolderContactStore, AccessFollowsTheChosenFolder) {
    TempDirectory folder;
    // The store lives on the test's stack, so the shared pointer gets a deleter that does nothing.
    // This holds because the source is gone when the lambda returns, before the store is.
    const auto reasonOf = [](VCardFolderContactStore& store, bool requestIfNeeded) {
        MacContactsSource source(std::shared_ptr<ContactStoreReading>(&store, [](auto*) {}), normalizer,
                                 requestIfNeeded);
        return source.lookUp({handle("+14155550100")}, {}).status;
    };

    VCardFolderContactStore none(std::nullopt);
    EXPECT_EQ(none.access(), ContactsAccess::notDetermined);
    EXPECT_FALSE(none.requestAccess());
    // No permission is asked for a folder: the place is unavailable, with one sentence.
    EXPECT_EQ(reasonOf(none, false), SourceStatus::unavailable("No contacts folder is chosen (Settings \u203A Names)."));
    EXPECT_EQ(reasonOf(none, true), SourceStatus::unavailable("No contacts folder is chosen (Settings \u203A Names)."));

    VCardFolderContactStore readable(folder.path());
    EXPECT_EQ(readable.access(), ContactsAccess::granted);
    EXPECT_EQ(reasonOf(readable, false), SourceStatus::ran());

    VCardFolderContactStore missing(folder / "gone");
    EXPECT_EQ(missing.access(), ContactsAccess::denied);
    EXPECT_EQ(reasonOf(missing, false),
              SourceStatus::unavailable(
                  "The contacts folder is missing or cannot be read; choose it again (Settings \u203A Names)."));

    writeFile(folder / "plain", "not a folder");
    VCardFolderContactStore notAFolder(folder / "plain");
    EXPECT_EQ(notAFolder.access(), ContactsAccess::denied);

    // The superuser reads whatever the modes say, so the check runs in a child that gives up
    // root; an open folder beside the locked one shows the child can read at all.
    std::filesystem::create_directory(folder / "locked");
    std::filesystem::create_directory(folder / "open");
    ::chmod(folder.path().c_str(), 0755);
    ::chmod((folder / "open").c_str(), 0755);
    ::chmod((folder / "locked").c_str(), 0);
    // The exit code is the result, as expectations made in a child process do not reach the
    // parent. The group is given up before the user, because a process that is no longer root may
    // not change its group. _exit leaves without running destructors, so the child does not clean
    // up folder while the parent still uses it.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            if (VCardFolderContactStore(folder / "open").access() != ContactsAccess::granted) ::_exit(3);
            ::_exit(VCardFolderContactStore(folder / "locked").access() == ContactsAccess::denied ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "2: could not give up root, 3: the open folder was refused, 4: the locked folder was read";
    ::chmod((folder / "locked").c_str(), 0700);
}

// b.vcf is written before a.VCF, yet the expected list has the files in order of name, and the
// extension counts in either letter case. notes.txt holds a valid card but is neither read nor
// listed as skipped.
TEST(VCardFolderContactStore, ReadsRegularCardFilesAndSaysWhichItLeftOut) {
    TempDirectory folder;
    writeFile(folder / "b.vcf", vcf("Bo", "+14155550199"));
    writeFile(folder / "a.VCF", vcf("Anna", "+14155550100") + vcf("Al", "+14155550101"));
    writeFile(folder / "notes.txt", vcf("Text", "+14155550102"));
    // A 5 MiB book with a photo is read.
    std::string photo = vcf("Big", "+14155550103");
    photo.insert(photo.find("END:VCARD"), "PHOTO;ENCODING=b:" + std::string(5 * 1024 * 1024, 'A') + "\r\n");
    writeFile(folder / "c-big.vcf", photo);
    // Left out: a link, a folder, a pipe and a file over 64 MiB.
    TempDirectory elsewhere;
    writeFile(elsewhere / "x.vcf", vcf("Linked", "+14155550104"));
    std::filesystem::create_symlink(elsewhere / "x.vcf", folder / "d-link.vcf");
    std::filesystem::create_directory(folder / "e-dir.vcf");
    // Opening a pipe for reading normally waits until something opens it for writing, so a store
    // that opened this entry before looking at its type could hang here.
    ASSERT_EQ(::mkfifo((folder / "f-pipe.vcf").c_str(), 0600), 0);
    {
        writeFile(folder / "g-huge.vcf", vcf("Huge", "+14155550105"));
        std::filesystem::resize_file(folder / "g-huge.vcf", VCardFolderContactStore::kFileByteLimit + 1);
    }

    VCardFolderContactStore store(folder.path());
    ASSERT_EQ(store.access(), ContactsAccess::granted);
    EXPECT_EQ(store.cards({}), (std::vector<AddressCard>{{"Anna", {"+14155550100"}, {}},
                                                       {"Al", {"+14155550101"}, {}},
                                                       {"Bo", {"+14155550199"}, {}},
                                                       {"Big", {"+14155550103"}, {}}}));
    EXPECT_EQ(store.skipped(), (std::vector<VCardFolderContactStore::Skipped>{
                                   {"d-link.vcf", "a symbolic link"},
                                   {"e-dir.vcf", "not a regular file"},
                                   {"f-pipe.vcf", "not a regular file"},
                                   {"g-huge.vcf", "larger than 64 MiB"},
                               }));
    // A file that is exactly the limit is read.
    std::filesystem::resize_file(folder / "g-huge.vcf", VCardFolderContactStore::kFileByteLimit);
    std::filesystem::remove(folder / "d-link.vcf");
    std::filesystem::remove(folder / "e-dir.vcf");
    std::filesystem::remove(folder / "f-pipe.vcf");
    EXPECT_EQ(store.cards({}).size(), 5u);
    // The same store listed four files after the first read, so this also shows that a new read
    // starts its list afresh.
    EXPECT_TRUE(store.skipped().empty());
}

// The source class is the one used for Mac Contacts, but the evidence must speak of the folder, so
// the wording has to depend on the store it is given.
TEST(VCardFolderContactStore, ASuggestionSaysItCameFromTheContactsFolder) {
    TempDirectory folder;
    writeFile(folder / "dee.vcf", vcf("Dee Lane", "+14155550100"));
    MacContactsSource source(std::make_shared<VCardFolderContactStore>(folder.path()), normalizer, false);
    const SourceOutcome outcome = source.lookUp({handle("+14155550100")}, {});
    ASSERT_EQ(outcome.candidates.size(), 1u);
    EXPECT_EQ(outcome.candidates.front().evidence, "On the card \"Dee Lane\" in your contacts folder as +14155550100");
}

TEST(VCardFolderContactStore, AFolderThatGoesBeforeReadingFailsThePlace) {
    TempDirectory root;
    std::filesystem::create_directory(root / "book");
    auto store = std::make_shared<VCardFolderContactStore>(root / "book");
    ASSERT_EQ(store->access(), ContactsAccess::granted);
    // The folder disappears between the access check and the read, a gap that a granted answer
    // cannot close.
    std::filesystem::remove(root / "book");
    // The store throws and does not return an empty list, which would look like a book without any
    // cards.
    EXPECT_THROW(store->cards({}), std::system_error);
    EXPECT_EQ(store->readFailure(),
              "The contacts folder could not be read; check that it is still there and look again.");
}

// Cards saved with a byte-order mark (UTF-8, or UTF-16 in either order) give their names, and a
// file over the limit is named in the place's status with the count and the reason.
TEST(VCardFolderContactStore, ByteOrderMarksAreReadAndSkippedFilesAreSaid) {
    TempDirectory folder;
    const std::string bom = "\xEF\xBB\xBF";
    // The mark stands directly before the first BEGIN:VCARD. If it were kept as part of that line,
    // Dee Lane could be lost while Al Berg still came through.
    writeFile(folder / "a-bom.vcf", bom + vcf("Dee Lane", "+14155550100") + vcf("Al Berg", "+14155550101"));
    std::u16string zoe = u"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zo\u00EB Park\r\nTEL:+1 415 555 0102\r\nEND:VCARD\r\n";
    std::string utf16le = "\xFF\xFE";
    // Low byte first: U+00EB becomes EB 00. The braces build a string of exactly two characters,
    // so the zero byte is kept and does not end the text.
    for (const char16_t unit : zoe) utf16le += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    writeFile(folder / "b-utf16.vcf", utf16le);
    std::string utf16be = "\xFE\xFF";
    // Wrapping the literal in a string leaves out its closing zero, which a loop over the bare
    // array would include.
    for (const char16_t unit : std::u16string(u"BEGIN:VCARD\nFN:Bea\nTEL:+14155550103\nEND:VCARD\n")) {
        utf16be += std::string{static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
    }
    writeFile(folder / "c-utf16be.vcf", utf16be);
    // 70 MiB, made sparse: a card at the start, then nothing written.
    writeFile(folder / "d-whole-book.vcf", vcf("Big Book", "+14155550104"));
    std::filesystem::resize_file(folder / "d-whole-book.vcf", 70ull * 1024 * 1024);

    MacContactsSource source(std::make_shared<VCardFolderContactStore>(folder.path()), normalizer, false);
    const SourceOutcome outcome = source.lookUp(
        {handle("+14155550100"), handle("+14155550101"), handle("+14155550102"), handle("+14155550103"),
         handle("+14155550104")},
        {});
    std::vector<std::string> names;
    for (const NameCandidate& candidate : outcome.candidates) names.push_back(candidate.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Dee Lane", "Al Berg", "Zo\xC3\xAB Park", "Bea"}));
    EXPECT_EQ(outcome.status,
              SourceStatus::ran({"In the contacts folder, 1 file was larger than 64 MiB and was skipped "
                                 "(d-whole-book.vcf)."}));
}

// Skipped files are counted by reason, with a few of their names; the whole read has a limit of
// its own; a stop between files ends the read with what it has and says so.
TEST(VCardFolderContactStore, SaysWhatItLeftOutAndStopsBetweenFiles) {
    TempDirectory folder;
    for (const char* name : {"a.vcf", "b.vcf", "c.vcf", "d.vcf", "e.vcf"}) {
        // a gives 0 and e gives 4, so a.vcf holds Card 0 with +14155550100. One digit in each
        // place also keeps the five files the same size, which the byte limit below depends on.
        const std::string digit(1, static_cast<char>(name[0] - 'a' + '0'));
        writeFile(folder / name, vcf("Card " + digit, "+1415555010" + digit));
    }
    for (const char* name : {"f-huge.vcf", "g-huge.vcf"}) {
        writeFile(folder / name, vcf("Huge", "+14155550199"));
        std::filesystem::resize_file(folder / name, VCardFolderContactStore::kFileByteLimit + 1);
    }
    TempDirectory elsewhere;
    writeFile(elsewhere / "x.vcf", vcf("Linked", "+14155550198"));
    std::filesystem::create_symlink(elsewhere / "x.vcf", folder / "h-link.vcf");

    const std::uintmax_t oneCard = std::filesystem::file_size(folder / "a.vcf");
    {
        // Room for two cards: the three after them are over the limit.
        VCardFolderContactStore store(folder.path(), 2 * oneCard + 1);
        // Two cards take 2 * oneCard bytes and fit with one byte to spare; the third would need 3
        // * oneCard.
        EXPECT_EQ(store.cards({}).size(), 2u);
        EXPECT_EQ(store.stopped(), std::nullopt);
        // The six are c, d, e, both huge files and the link: once the limit is reached, the rest
        // are counted together and not sorted by their own reasons. Three names are given and the
        // others become a number.
        EXPECT_EQ(store.leftOut(),
                  (std::vector<std::string>{
                      "The contacts folder holds more than 256 MiB of cards, so the last 6 files in it were not read "
                      "(c.vcf, d.vcf, e.vcf and 3 more); keep only address-book exports in the folder."}));
    }
    {
        VCardFolderContactStore store(folder.path());
        EXPECT_EQ(store.cards({}).size(), 5u);
        EXPECT_EQ(store.leftOut(),
                  (std::vector<std::string>{
                      "In the contacts folder, 2 files were larger than 64 MiB and were skipped (f-huge.vcf and "
                      "g-huge.vcf).",
                      "In the contacts folder, 1 file was a symbolic link and was skipped (h-link.vcf)."}));
    }
    {
        // A stop asked for before the read: no file is opened; the place keeps what it has and
        // says it did not finish.
        std::stop_source stop;
        stop.request_stop();
        auto store = std::make_shared<VCardFolderContactStore>(folder.path());
        MacContactsSource source(store, normalizer, false);
        const SourceOutcome outcome = source.lookUp({handle("+14155550100")}, stop.get_token());
        EXPECT_TRUE(outcome.candidates.empty());
        EXPECT_EQ(outcome.status, SourceStatus::failed("The contacts folder was not read to the end because the pass "
                                                       "was stopped; look again to read all of it."));
        // Files that a stop kept from being read are not listed as left out; the status sentence
        // speaks for them.
        EXPECT_TRUE(store->leftOut().empty());
    }
}

}  // namespace
}  // namespace cobaltmere::enrichment
