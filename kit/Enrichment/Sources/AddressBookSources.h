#pragma once

#include "Enrichment/ContactSource.h"
#include "Enrichment/Sources/ArchiveCorpus.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The two places that look names up in address books: the phone's book as the archive's imports
// stored it, and the owner's own book (on this system a folder of vCard files). Both match a
// handle only under the exact normalized form of its address, 0.95 and marked exact.
namespace cobaltmere::enrichment {

// From the normalized form of a phone number or e-mail address to the names filed under it.
class ContactIndex {
public:
    struct Entry {
        std::string name{};
        // What the evidence shows after the name.
        std::string detail{};

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    explicit ContactIndex(messagesource::PhoneNumberNormalizer normalizer) : normalizer_(std::move(normalizer)) {}

    // The E.164 number or lowercased address; for a value the normalizer skips that holds no
    // "@" or "+" and 11 or more ASCII digits, the same for "+" and those digits; else nothing.
    std::optional<std::string> key(std::string_view value) const;

    // Files the name, cleaned (NameText::cleanedName), under the value's key, unless nothing is
    // left of it, the value has no key, or the same name and detail are filed there already.
    void add(std::string_view name, std::string_view value, std::string detail);

    const std::unordered_map<std::string, std::vector<Entry>>& entries() const { return entries_; }

    // One candidate per entry filed under each phone or e-mail handle's own identity, handle
    // after handle, entry after entry; `evidence` makes the sentence from an entry.
    template <typename Evidence>
    std::vector<NameCandidate> propose(const std::vector<EnrichmentHandle>& handles, ContactSourceID source,
                                       double confidence, Evidence&& evidence) const {
        std::vector<NameCandidate> candidates;
        if (entries_.empty()) return candidates;
        for (const EnrichmentHandle& handle : handles) {
            const auto identity = handle.identity.matchKey();
            if (!identity) continue;
            const auto found = entries_.find(*identity);
            if (found == entries_.end()) continue;
            for (const Entry& entry : found->second) {
                candidates.emplace_back(handle.key, entry.name, source, evidence(entry), confidence, true);
            }
        }
        return candidates;
    }

private:
    messagesource::PhoneNumberNormalizer normalizer_;
    std::unordered_map<std::string, std::vector<Entry>> entries_;
};

// The place "addressbook": the backup's address book as the newest imports stored it.
class BackupAddressBookSource final : public ContactSource {
public:
    static constexpr double confidence = 0.95;

    BackupAddressBookSource(std::vector<ContactSnapshot> snapshots, messagesource::PhoneNumberNormalizer normalizer)
        : snapshots_(std::move(snapshots)), normalizer_(std::move(normalizer)) {}

    ContactSourceID id() const override { return ContactSourceID::addressBook; }
    // Always ran, with no requests.
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

private:
    std::vector<ContactSnapshot> snapshots_;
    messagesource::PhoneNumberNormalizer normalizer_;
};

enum class ContactsAccess { granted, denied, notDetermined };

// One person of the owner's address book.
struct AddressCard {
    std::string name{};
    // As the card writes them.
    std::vector<std::string> phones{};
    std::vector<std::string> emails{};

    friend bool operator==(const AddressCard&, const AddressCard&) = default;
};

// The owner's address book as the place sees it.
class ContactStoreReading {
public:
    virtual ~ContactStoreReading() = default;
    virtual ContactsAccess access() const = 0;
    // True when access was granted; may block while the owner answers.
    virtual bool requestAccess() = 0;
    // Every card; throws when the book cannot be read. When `stop` is requested it returns
    // early with the cards read so far.
    virtual std::vector<AddressCard> cards(std::stop_token stop) = 0;
    // The status the place reports for a state that keeps it from reading: `notDetermined`
    // when it may not ask (`asked` false) or `denied`/refused (`asked` true). Only a book that
    // asks the owner for access reports permissionNotGranted.
    virtual SourceStatus refusal(ContactsAccess access, bool asked) const = 0;
    // The sentence of a failed read (cards() threw).
    virtual std::string readFailure() const { return "Contacts could not be read; look again later."; }
    // The sentence of a last read that a stop cut short; none when it read everything.
    virtual std::optional<std::string> stopped() const { return std::nullopt; }
    // Sentences on what the last read of cards() left out; none by default.
    virtual std::vector<std::string> leftOut() const { return {}; }
    // What a suggestion says it was found on: a card called `name` holding the value `as`.
    virtual std::string evidence(const std::string& name, const std::string& as) const {
        return "On the Mac Contacts card \"" + name + "\" as " + as;
    }
};

// The owner's address book on this system: the regular "*.vcf" files directly inside a folder
// chosen in Settings, each at most 64 MiB and 256 MiB in all; symbolic links are not followed.
// There is no prompt and no permission: no folder chosen is notDetermined, a folder that can be
// listed granted, a missing or unreadable one denied, and the place reports them as unavailable.
class VCardFolderContactStore final : public ContactStoreReading {
public:
    static constexpr std::uintmax_t kFileByteLimit = 64ull * 1024 * 1024;
    // What one read takes in all: the files after it are left out.
    static constexpr std::uintmax_t kRunByteLimit = 256ull * 1024 * 1024;

    // A file left out of the last read of cards(), with why: "a symbolic link", "not a regular
    // file", "cannot be opened", "cannot be read", "larger than 64 MiB" or "over 256 MiB in all".
    struct Skipped {
        std::string fileName{};
        std::string reason{};

        friend bool operator==(const Skipped&, const Skipped&) = default;
    };

    // No folder: none chosen. `runByteLimit` is for tests.
    explicit VCardFolderContactStore(std::optional<std::filesystem::path> folder,
                                     std::uintmax_t runByteLimit = kRunByteLimit)
        : folder_(std::move(folder)), runByteLimit_(runByteLimit) {}

    ContactsAccess access() const override;
    // Never prompts: false.
    bool requestAccess() override { return false; }
    // The cards of every readable file, files in name order; a file that cannot be opened or
    // read, is larger than the limit, is no regular file or comes after the whole read's limit
    // is skipped and listed in skipped(). A stop is looked at between files. Throws
    // std::system_error when the folder cannot be listed.
    std::vector<AddressCard> cards(std::stop_token stop) override;
    SourceStatus refusal(ContactsAccess access, bool asked) const override;
    std::string readFailure() const override;
    std::optional<std::string> stopped() const override;
    // One sentence per reason, with the count and up to three file names, in the order the
    // reasons first came up.
    std::vector<std::string> leftOut() const override;
    // Cards here are files the owner chose, not the Mac's Contacts app.
    std::string evidence(const std::string& name, const std::string& as) const override {
        return "On the card \"" + name + "\" in your contacts folder as " + as;
    }

    const std::vector<Skipped>& skipped() const { return skipped_; }

private:
    std::optional<std::filesystem::path> folder_;
    std::uintmax_t runByteLimit_;
    std::vector<Skipped> skipped_;
    bool cutShort_ = false;
};

// The place "macos": the owner's own address book, through a store.
class MacContactsSource final : public ContactSource {
public:
    static constexpr double confidence = 0.95;

    MacContactsSource(std::shared_ptr<ContactStoreReading> store, messagesource::PhoneNumberNormalizer normalizer,
                      bool requestIfNeeded)
        : store_(std::move(store)), normalizer_(std::move(normalizer)), requestIfNeeded_(requestIfNeeded) {}

    ContactSourceID id() const override { return ContactSourceID::macContacts; }
    // The store's refusal when it may not read; failed with the store's sentence when reading
    // throws or was stopped; else ran, with the store's notes on what it left out.
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

private:
    std::shared_ptr<ContactStoreReading> store_;
    messagesource::PhoneNumberNormalizer normalizer_;
    bool requestIfNeeded_;
};

}  // namespace cobaltmere::enrichment
