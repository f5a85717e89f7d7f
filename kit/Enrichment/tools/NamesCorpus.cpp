// Runs the message-text place, with the program's own tagger, over a corpus of text-message threads
// on unnamed numbers (one JSON object a line: "set", "key", "owner", "group", "chat_name" and
// "messages", each with "from" — "them", "owner" or "other:<number>" — and "text") and writes
// what it offers, one name a line, as "set<TAB>key<TAB>name<TAB>confidence".
//
//   cobaltmere_names_corpus threads.jsonl > offered.tsv
//
// The threads become what the archive gives the place: the number's own texts, the owner's texts
// to it, and in a group the others' replies right after the number wrote; a one-to-one
// conversation's name is the conversation's. One minute apart each, in thread order.
#include "Enrichment/Sources/MessageTextSource.h"
#include "MessageSource/PhoneNumberNormalizer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace cobaltmere;

std::string textOf(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// The line's threads as one corpus and its owner, keyed "set<TAB>key".
void offer(const nlohmann::json& thread, std::ostream& out) {
    const std::string set = textOf(thread.value("set", nlohmann::json()));
    const std::string key = textOf(thread.value("key", nlohmann::json()));
    const std::string handleKey = set + "\t" + key;
    const bool group = thread.value("group", false);
    enrichment::TextCorpus corpus;
    auto& samples = corpus.samples[handleKey];
    const archive::ArchiveDate start{std::chrono::hours(24 * 365 * 20)};
    std::string previousFrom;
    int minute = 0;
    for (const nlohmann::json& message : thread.value("messages", nlohmann::json::array())) {
        const std::string from = textOf(message.value("from", nlohmann::json()));
        const std::string text = textOf(message.value("text", nlohmann::json()));
        const archive::ArchiveDate date = start + std::chrono::minutes(minute++);
        if (!text.empty()) {
            if (from == "them") {
                samples.push_back({text, date, enrichment::TextSample::Role::fromThem, group});
            } else if (from == "owner") {
                samples.push_back({text, date, enrichment::TextSample::Role::toThem, false});
            } else if (group && previousFrom == "them") {
                samples.push_back({text, date, enrichment::TextSample::Role::toThem, true});
            }
        }
        previousFrom = from;
    }
    if (samples.empty()) corpus.samples.erase(handleKey);
    const std::string chatName = textOf(thread.value("chat_name", nlohmann::json()));
    if (!group && !chatName.empty()) corpus.chatNames[handleKey] = {chatName};
    std::vector<std::string> owners;
    if (const std::string owner = textOf(thread.value("owner", nlohmann::json())); !owner.empty()) {
        owners.push_back(owner);
    }
    enrichment::MessageTextSource source(std::move(corpus), owners);
    const messagesource::PhoneNumberNormalizer normalizer("1");
    const enrichment::EnrichmentHandle handle{handleKey, key, normalizer.identity(key), {1}};
    for (const enrichment::NameCandidate& candidate : source.lookUp({handle}, {}).candidates) {
        char confidence[16];
        std::snprintf(confidence, sizeof confidence, "%.2f", candidate.confidence);
        out << handleKey << '\t' << candidate.name << '\t' << confidence << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: cobaltmere_names_corpus THREADS.jsonl > OFFERED.tsv\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const nlohmann::json thread = nlohmann::json::parse(line, nullptr, false);
        if (!thread.is_object()) {
            std::cerr << argv[1] << ":" << number << ": not a JSON object\n";
            return 1;
        }
        offer(thread, std::cout);
    }
    return 0;
}
