/*
 * Looks handles up in address books by exact normalized address and turns the names found there
 * into candidates. Both lookups take the same path: they fill a ContactIndex with names and
 * addresses, then let it propose entries for the handles. The backup lookup fills it from
 * snapshots in memory, while the other first settles access with a store and then reads its cards.
 * The folder store reads vCard files under size limits and remembers what the last read skipped or
 * whether it was cut short. Its stopped() and leftOut() describe that last read, so they must be
 * asked after cards().
 */
#include "Enrichment/Sources/AddressBookSources.h"

#include "Enrichment/NameText.h"
#include "Enrichment/Sources/VCardParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace cobaltmere::enrichment {

namespace {

using messagesource::HandleIdentity;

// Changes ASCII letters only and doesn't consult the locale, so the bytes of a UTF-8 name outside
// ASCII stay as they are.
std::string lowerCased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A file descriptor closed when it goes.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The normalizer's own answer comes first. The fallback serves international numbers written
// without their plus: "44 7700 900123" has 12 digits and is tried again as "+447700900123". Ten
// digits or fewer may be a national number, where a plus would invent a country code, so they give
// nothing. A value with "@" or "+" is not retried, since its digits alone would mean something
// else.
std::optional<std::string> ContactIndex::key(std::string_view value) const {
    const HandleIdentity identity = normalizer_.identity(value);
    if (const auto key = identity.matchKey()) return key;
    if (value.find('@') != std::string_view::npos || value.find('+') != std::string_view::npos) return std::nullopt;
    std::string digits;
    for (const char c : value) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    if (digits.size() <= 10) return std::nullopt;
    return normalizer_.identity("+" + digits).matchKey();
}

void ContactIndex::add(std::string_view name, std::string_view value, std::string detail) {
    std::string trimmed = NameText::cleanedName(name);
    if (trimmed.empty()) return;
    const auto matching = key(value);
    if (!matching) return;
    // The list is created only once both name and key are known, so the index holds no empty lists
    // and propose() can take an empty map to mean nothing was filed.
    std::vector<Entry>& list = entries_[*matching];
    Entry entry{std::move(trimmed), std::move(detail)};
    // Duplicates are judged on name and detail together. One name under two spellings of a number,
    // or from two imports, stays as two entries with their own evidence.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

// Works on the snapshots in memory, so it leaves the stop token unused. The import number is part
// of the detail, which means a card found in two imports yields two candidates for the same
// handle.
SourceOutcome BackupAddressBookSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token) {
    ContactIndex index(normalizer_);
    for (const ContactSnapshot& snapshot : snapshots_) {
        index.add(snapshot.displayName, snapshot.value,
                  "stored as " + snapshot.value + ", import " + std::to_string(snapshot.importID));
    }
    SourceOutcome outcome;
    outcome.source = id();
    outcome.status = SourceStatus::ran();
    outcome.candidates = index.propose(handles, id(), confidence, [](const ContactIndex::Entry& entry) {
        return "On the backup's contact card \"" + entry.name + "\" (" + entry.detail + ")";
    });
    // Counts every handle passed in, including those without a match key, which propose() passes
    // over.
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    return outcome;
}

namespace {

// How a reason reads in a sentence about one file and about several.
struct SkipWording {
    std::string_view reason;
    std::string_view one;
    std::string_view several;
};

// The reasons must equal the strings cards() records, letter for letter. One that isn't listed
// here still gets a sentence, built from "was" or "were" and the reason itself.
constexpr SkipWording kSkipWordings[] = {
    {"a symbolic link", "was a symbolic link", "were symbolic links"},
    {"not a regular file", "was not a regular file", "were not regular files"},
    {"cannot be opened", "could not be opened", "could not be opened"},
    {"cannot be read", "could not be read", "could not be read"},
    {"larger than 64 MiB", "was larger than 64 MiB", "were larger than 64 MiB"},
};
constexpr std::string_view kOverBudget = "over 256 MiB in all";

// "a.vcf", "a.vcf and b.vcf", "a.vcf, b.vcf and c.vcf", "a.vcf, b.vcf, c.vcf and 2 more".
std::string fileList(const std::vector<std::string>& names) {
    constexpr std::size_t kShown = 3;
    std::string text;
    const std::size_t shown = std::min(names.size(), kShown);
    for (std::size_t index = 0; index < shown; ++index) {
        // "and" stands before the last name only when all names are shown; with more than three
        // the closing "and N more" takes that role.
        if (index > 0) text += (index + 1 == shown && names.size() <= kShown) ? " and " : ", ";
        text += names[index];
    }
    if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
    return text;
}

std::string filesCounted(std::size_t count) { return count == 1 ? "1 file" : std::to_string(count) + " files"; }

}  // namespace

// No folder is kept apart from a bad one, because the two lead to different advice in refusal().
// Granted needs both rights on the directory: read to list its names and search to open the files
// in it.
ContactsAccess VCardFolderContactStore::access() const {
    if (!folder_ || folder_->empty()) return ContactsAccess::notDetermined;
    std::error_code error;
    if (!std::filesystem::is_directory(*folder_, error)) return ContactsAccess::denied;
    return ::access(folder_->c_str(), R_OK | X_OK) == 0 ? ContactsAccess::granted : ContactsAccess::denied;
}

// This store never prompts, so whether the owner was asked makes no difference and the flag is
// ignored.
SourceStatus VCardFolderContactStore::refusal(ContactsAccess access, bool) const {
    switch (access) {
        case ContactsAccess::notDetermined:
            return SourceStatus::unavailable("No contacts folder is chosen (Settings \u203A Names).");
        case ContactsAccess::denied:
            return SourceStatus::unavailable(
                "The contacts folder is missing or cannot be read; choose it again (Settings \u203A Names).");
        case ContactsAccess::granted:
            break;
    }
    return SourceStatus::ran();
}

std::string VCardFolderContactStore::readFailure() const {
    return "The contacts folder could not be read; check that it is still there and look again.";
}

std::optional<std::string> VCardFolderContactStore::stopped() const {
    if (!cutShort_) return std::nullopt;
    return "The contacts folder was not read to the end because the pass was stopped; look again to read all of it.";
}

std::vector<std::string> VCardFolderContactStore::leftOut() const {
    // Reasons in the order they first came up, each with its files in folder order.
    std::vector<std::pair<std::string, std::vector<std::string>>> byReason;
    for (const Skipped& skipped : skipped_) {
        // A linear search over a vector keeps the reasons in order of first appearance, which a
        // sorted map would lose.
        auto found = std::find_if(byReason.begin(), byReason.end(),
                                  [&](const auto& entry) { return entry.first == skipped.reason; });
        if (found == byReason.end()) found = byReason.insert(byReason.end(), {skipped.reason, {}});
        found->second.push_back(skipped.fileName);
    }
    std::vector<std::string> sentences;
    for (const auto& entry : byReason) {
        const std::string& reason = entry.first;
        const std::vector<std::string>& files = entry.second;
        const std::size_t count = files.size();
        // The budget has its own wording because it is about the folder as a whole. "The last N"
        // holds because cards() skips everything that follows the first file over budget.
        if (reason == kOverBudget) {
            sentences.push_back("The contacts folder holds more than 256 MiB of cards, so the last " +
                                filesCounted(count) + " in it " + (count == 1 ? "was" : "were") + " not read (" +
                                fileList(files) + "); keep only address-book exports in the folder.");
            continue;
        }
        const auto wording = std::find_if(std::begin(kSkipWordings), std::end(kSkipWordings),
                                          [&](const SkipWording& entry) { return entry.reason == reason; });
        const std::string what = wording == std::end(kSkipWordings)
                                     ? (count == 1 ? "was " : "were ") + reason
                                     : std::string(count == 1 ? wording->one : wording->several);
        // Two oversized files, for example, read "In the contacts folder, 2 files were larger than
        // 64 MiB and were skipped (a.vcf and b.vcf)."
        sentences.push_back("In the contacts folder, " + filesCounted(count) + " " + what + " and " +
                            (count == 1 ? "was" : "were") + " skipped (" + fileList(files) + ").");
    }
    return sentences;
}

// Skips a file it can't use and goes on, but throws when the folder itself can't be listed. The
// notes of the previous read are cleared first, so skipped_ and cutShort_ describe this call even
// if it throws.
std::vector<AddressCard> VCardFolderContactStore::cards(std::stop_token stop) {
    skipped_.clear();
    cutShort_ = false;
    if (!folder_ || folder_->empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(*folder_)) {
        // Matches "Cards.VCF" as well. A file named just ".vcf" has no extension by the rules of
        // std::filesystem and is passed over.
        if (lowerCased(item.path().extension().string()) == ".vcf") files.push_back(item.path());
    }
    // A directory is listed in no particular order; sorting makes the order of the cards, and
    // which files fall past the budget, the same on every read.
    std::sort(files.begin(), files.end());

    std::vector<AddressCard> cards;
    std::uintmax_t taken = 0;
    bool overBudget = false;
    for (const std::filesystem::path& path : files) {
        // A stop that arrives while the last file is being read goes unnoticed, and the read
        // counts as complete because nothing is missing.
        if (stop.stop_requested()) {
            cutShort_ = true;
            break;
        }
        const std::string fileName = path.filename().string();
        const auto skip = [&](std::string_view why) { skipped_.push_back(Skipped{fileName, std::string(why)}); };
        if (overBudget) {
            skip(kOverBudget);
            continue;
        }
        // O_NOFOLLOW refuses a link itself; O_NONBLOCK keeps a named pipe from holding the read.
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) {
            skip(errno == ELOOP ? "a symbolic link" : "cannot be opened");
            continue;
        }
        struct stat status {};
        // Checking the open descriptor rather than the path ensures that the file examined is the
        // one read. A directory named "x.vcf" can be opened for reading and is turned away here.
        if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            skip("not a regular file");
            continue;
        }
        const auto size = static_cast<std::uintmax_t>(status.st_size);
        if (size > kFileByteLimit) {
            skip("larger than 64 MiB");
            continue;
        }
        // Reaching the limit exactly is allowed: four files of 64 MiB fill 256 MiB, and the next
        // one that isn't empty is over. From then on smaller files are skipped too, even if they
        // would fit.
        if (taken + size > runByteLimit_) {
            overBudget = true;
            skip(kOverBudget);
            continue;
        }
        // Charged before reading, so a file that then fails to read still uses up its share.
        taken += size;
        std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t filled = 0;
        bool failed = false;
        // One read may return less than asked, so the loop goes on from where it stopped and
        // retries after a signal. A count of zero means the file shrank since its size was taken;
        // what arrived is kept, and the resize drops the unfilled tail.
        while (filled < bytes.size()) {
            const ssize_t count = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) failed = true;
            if (count <= 0) break;
            filled += static_cast<std::size_t>(count);
        }
        if (failed) {
            skip("cannot be read");
            continue;
        }
        bytes.resize(filled);
        for (VCardParser::Card& card : VCardParser::parse(bytes)) {
            cards.push_back(AddressCard{std::move(card.name), std::move(card.phones), std::move(card.emails)});
        }
    }
    return cards;
}

// Settles access first, and each refusal returns before a card is read. The owner is asked only
// when access is undetermined and requestIfNeeded_ allows it.
SourceOutcome MacContactsSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) {
    SourceOutcome outcome;
    outcome.source = id();
    switch (store_->access()) {
        case ContactsAccess::granted:
            break;
        case ContactsAccess::notDetermined:
            if (!requestIfNeeded_) {
                outcome.status = store_->refusal(ContactsAccess::notDetermined, false);
                return outcome;
            }
            if (!store_->requestAccess()) {
                outcome.status = store_->refusal(ContactsAccess::notDetermined, true);
                return outcome;
            }
            break;
        case ContactsAccess::denied:
            outcome.status = store_->refusal(ContactsAccess::denied, false);
            return outcome;
    }

    std::vector<AddressCard> cards;
    try {
        // Any exception becomes a failed status with the store's sentence, so a folder that
        // vanished between the access check and the read doesn't escape as an exception.
        cards = store_->cards(stop);
    } catch (...) {
        outcome.status = SourceStatus::failed(store_->readFailure());
        return outcome;
    }
    ContactIndex index(normalizer_);
    for (const AddressCard& card : cards) {
        // The address is both the value to normalize and the detail, so the evidence shows it as
        // the card writes it.
        for (const std::string& phone : card.phones) index.add(card.name, phone, phone);
        for (const std::string& email : card.emails) index.add(card.name, email, email);
    }
    // What was read still proposes its exact matches when a stop cut the read short.
    const std::optional<std::string> stopped = store_->stopped();
    // A cut-short read is reported as failed and carries only that sentence; the notes on skipped
    // files accompany a complete read.
    outcome.status = stopped ? SourceStatus::failed(*stopped) : SourceStatus::ran(store_->leftOut());
    outcome.candidates = index.propose(handles, id(), confidence, [this](const ContactIndex::Entry& entry) {
        return store_->evidence(entry.name, entry.detail);
    });
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    return outcome;
}

}  // namespace cobaltmere::enrichment
