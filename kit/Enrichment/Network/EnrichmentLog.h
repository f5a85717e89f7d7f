#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The one log of name finding. Its lines are fixed lower-case texts whose variable parts are
// counts, statuses, place words and error sentences; the writers of lines never put a name, a
// message text, a phone number or an e-mail address in one.
namespace cobaltmere::enrichment {

class EnrichmentLog {
public:
    virtual ~EnrichmentLog() = default;
    // Takes one finished line. Never throws; safe to call from any thread.
    virtual void record(const std::string& line) = 0;
};

// Keeps the lines in memory, for tests and for callers that show them later.
class MemoryEnrichmentLog final : public EnrichmentLog {
public:
    // `echo`, when given, receives each line after it is stored, on the recording thread and
    // outside the lock.
    explicit MemoryEnrichmentLog(std::function<void(const std::string&)> echo = {});

    void record(const std::string& line) override;
    // A copy of every line so far, in recording order.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> storage_;
    const std::function<void(const std::string&)> echo_;
};

}  // namespace cobaltmere::enrichment
