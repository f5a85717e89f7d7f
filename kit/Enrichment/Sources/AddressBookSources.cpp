#include "Enrichment/Sources/AddressBookSources.h"

#include "Archive/Reader/ReaderText.h"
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
    std::string trimmed = archive::ReaderText::trimmedWhitespace(name);
    if (trimmed.empty()) return;
    const auto matching = key(value);
    if (!matching) return;
    std::vector<Entry>& list = entries_[*matching];
    Entry entry{std::move(trimmed), std::move(detail)};
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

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
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    return outcome;
}

ContactsAccess VCardFolderContactStore::access() const {
    if (!folder_ || folder_->empty()) return ContactsAccess::notDetermined;
    std::error_code error;
    if (!std::filesystem::is_directory(*folder_, error)) return ContactsAccess::denied;
    return ::access(folder_->c_str(), R_OK | X_OK) == 0 ? ContactsAccess::granted : ContactsAccess::denied;
}

std::string VCardFolderContactStore::reason(ContactsAccess access, bool) const {
    switch (access) {
        case ContactsAccess::notDetermined:
            return "no contacts folder is chosen (Settings, Names)";
        case ContactsAccess::denied:
            return "the contacts folder is missing or cannot be read";
        case ContactsAccess::granted:
            break;
    }
    return {};
}

std::vector<AddressCard> VCardFolderContactStore::cards() {
    skipped_.clear();
    if (!folder_ || folder_->empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(*folder_)) {
        if (lowerCased(item.path().extension().string()) == ".vcf") files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());

    std::vector<AddressCard> cards;
    for (const std::filesystem::path& path : files) {
        const std::string fileName = path.filename().string();
        const auto skip = [&](std::string why) { skipped_.push_back(Skipped{fileName, std::move(why)}); };
        // O_NOFOLLOW refuses a link itself; O_NONBLOCK keeps a named pipe from holding the read.
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (file.fd < 0) {
            skip(errno == ELOOP ? "a symbolic link" : "cannot be opened");
            continue;
        }
        struct stat status {};
        if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            skip("not a regular file");
            continue;
        }
        if (static_cast<std::uintmax_t>(status.st_size) > kFileByteLimit) {
            skip("larger than 64 MiB");
            continue;
        }
        std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t filled = 0;
        bool failed = false;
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

SourceOutcome MacContactsSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token) {
    SourceOutcome outcome;
    outcome.source = id();
    switch (store_->access()) {
        case ContactsAccess::granted:
            break;
        case ContactsAccess::notDetermined:
            if (!requestIfNeeded_) {
                outcome.status = SourceStatus::permissionNotGranted(store_->reason(ContactsAccess::notDetermined, false));
                return outcome;
            }
            if (!store_->requestAccess()) {
                outcome.status = SourceStatus::permissionNotGranted(store_->reason(ContactsAccess::notDetermined, true));
                return outcome;
            }
            break;
        case ContactsAccess::denied:
            outcome.status = SourceStatus::permissionNotGranted(store_->reason(ContactsAccess::denied, false));
            return outcome;
    }

    std::vector<AddressCard> cards;
    try {
        cards = store_->cards();
    } catch (...) {
        outcome.status = SourceStatus::failed("Contacts could not be read");
        return outcome;
    }
    ContactIndex index(normalizer_);
    for (const AddressCard& card : cards) {
        for (const std::string& phone : card.phones) index.add(card.name, phone, phone);
        for (const std::string& email : card.emails) index.add(card.name, email, email);
    }
    outcome.status = SourceStatus::ran();
    outcome.candidates = index.propose(handles, id(), confidence, [this](const ContactIndex::Entry& entry) {
        return store_->evidence(entry.name, entry.detail);
    });
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    return outcome;
}

}  // namespace cobaltmere::enrichment
