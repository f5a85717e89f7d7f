#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// The application's log: each line goes to the program's logger, category "Enrichment", at the
// info level, whole and as a public argument (the writers keep private things out of it).
class OSEnrichmentLog final : public EnrichmentLog {
public:
    void record(const std::string& line) override;
};

// The log of one run: forwards every line unchanged and remembers when the run last showed a
// sign of life (a line or touch()), which the stall watch reads.
class EnrichmentActivity final : public EnrichmentLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The last activity starts at now().
    explicit EnrichmentActivity(std::shared_ptr<EnrichmentLog> forward, Clock now = [] { return std::chrono::system_clock::now(); });

    // Stamps now(), taken before the lock, then forwards the line outside the lock.
    void record(const std::string& line) override;
    // Stamps now() and writes nothing.
    void touch();
    std::chrono::system_clock::time_point lastActivity() const;

private:
    mutable std::mutex lock_;
    const std::shared_ptr<EnrichmentLog> forward_;
    const Clock now_;
    std::chrono::system_clock::time_point last_;
};

}  // namespace cobaltmere::enrichment
