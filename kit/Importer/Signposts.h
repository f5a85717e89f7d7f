#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::importer {

// Where the importer's timing intervals go: "import" around a whole run, "messageBatch"
// around each merged batch. No-op unless a sink is installed; tests install a recording one.
class SignpostSink {
public:
    virtual ~SignpostSink() = default;
    // Called from the thread that runs the interval; implementations must be thread-safe, since
    // several engines may run at once.
    virtual void begin(std::string_view name, std::uint64_t id) = 0;
    virtual void end(std::string_view name, std::uint64_t id) = 0;
};

// Remembers every begin and end, in order.
class RecordingSignpostSink final : public SignpostSink {
public:
    struct Mark {
        bool isBegin;
        std::string name;
        std::uint64_t id;
        friend bool operator==(const Mark&, const Mark&) = default;
    };

    void begin(std::string_view name, std::uint64_t id) override;
    void end(std::string_view name, std::uint64_t id) override;
    std::vector<Mark> marks() const;

private:
    mutable std::mutex mutex_;
    std::vector<Mark> marks_;
};

// Sends every later interval to `sink` (null: none) and returns the sink it replaces. Safe from
// any thread.
std::shared_ptr<SignpostSink> installSignpostSink(std::shared_ptr<SignpostSink> sink);

// One interval: begins when made, with a new id, and ends when destroyed, on every way out of
// the scope that holds it.
class SignpostInterval {
public:
    explicit SignpostInterval(std::string name);
    ~SignpostInterval();
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

    std::uint64_t id() const { return id_; }

private:
    const std::string name_;
    const std::uint64_t id_;
    const std::shared_ptr<SignpostSink> sink_;
};

}  // namespace cobaltmere::importer
