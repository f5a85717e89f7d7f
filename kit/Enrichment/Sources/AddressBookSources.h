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

    // Files the trimmed name under the value's key, unless it is empty, the value has no key, or
    // the same name and detail are filed there already.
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
    // Every card; throws when the book cannot be read.
    virtual std::vector<AddressCard> cards() = 0;
    // The lower-case phrase the place reports for a state that keeps it from reading:
    // `notDetermined` when it may not ask (`asked` false) or `denied`/refused (`asked` true).
    virtual std::string reason(ContactsAccess access, bool asked) const = 0;
    // What a suggestion says it was found on: a card called `name` holding the value `as`.
    virtual std::string evidence(const std::string& name, const std::string& as) const {
        return "On the Mac Contacts card \"" + name + "\" as " + as;
    }
};

// The owner's address book on this system: the regular "*.vcf" files directly inside a folder
// chosen in Settings, each at most 64 MiB; symbolic links are not followed. There is no prompt:
// no folder chosen is notDetermined, a folder that can be listed granted, a missing or
// unreadable one denied.
class VCardFolderContactStore final : public ContactStoreReading {
public:
    static constexpr std::uintmax_t kFileByteLimit = 64ull * 1024 * 1024;

    // A file left out of the last read of cards(), with why.
    struct Skipped {
        std::string fileName{};
        std::string reason{};

        friend bool operator==(const Skipped&, const Skipped&) = default;
    };

    // No folder: none chosen.
    explicit VCardFolderContactStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    ContactsAccess access() const override;
    // Never prompts: false.
    bool requestAccess() override { return false; }
    // The cards of every readable file, files in name order; a file that cannot be opened or
    // read, is larger than the limit or is no regular file is skipped and listed in skipped().
    // Throws std::system_error when the folder cannot be listed.
    std::vector<AddressCard> cards() override;
    std::string reason(ContactsAccess access, bool asked) const override;
    // Cards here are files the owner chose, not the Mac's Contacts app.
    std::string evidence(const std::string& name, const std::string& as) const override {
        return "On the card \"" + name + "\" in your contacts folder as " + as;
    }

    const std::vector<Skipped>& skipped() const { return skipped_; }

private:
    std::optional<std::filesystem::path> folder_;
    std::vector<Skipped> skipped_;
};

// The place "macos": the owner's own address book, through a store.
class MacContactsSource final : public ContactSource {
public:
    static constexpr double confidence = 0.95;

    MacContactsSource(std::shared_ptr<ContactStoreReading> store, messagesource::PhoneNumberNormalizer normalizer,
                      bool requestIfNeeded)
        : store_(std::move(store)), normalizer_(std::move(normalizer)), requestIfNeeded_(requestIfNeeded) {}

    ContactSourceID id() const override { return ContactSourceID::macContacts; }
    // permissionNotGranted with the store's reason when it may not read; failed with "Contacts
    // could not be read" when reading throws; else ran.
    SourceOutcome lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) override;

private:
    std::shared_ptr<ContactStoreReading> store_;
    messagesource::PhoneNumberNormalizer normalizer_;
    bool requestIfNeeded_;
};

}  // namespace cobaltmere::enrichment
