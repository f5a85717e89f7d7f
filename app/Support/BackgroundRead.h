#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace cobaltmere::app {

// Where archive reads run. The application runs them on Qt's global thread pool; tests run them
// when they choose (`ManualReadExecutor`), so they can force the order in which reads end.
class ReadExecutor {
public:
    virtual ~ReadExecutor() = default;
    virtual void run(std::function<void()> work) = 0;
    // The thread pool; lives as long as the process.
    static ReadExecutor& pool();
};

// Runs work one piece at a time, in the order given, on the pool of waiting work: for work that
// must keep its order and may wait long, such as the keyring's (a locked keyring's prompt waits
// for its owner). run() is safe from any thread; work queued when the executor goes still runs, and
// the program waits for it at exit like every other pool's.
class SerialExecutor final : public ReadExecutor {
public:
    SerialExecutor();
    void run(std::function<void()> work) override;

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
};

// Holds work until the test runs it. GUI thread only.
class ManualReadExecutor final : public ReadExecutor {
public:
    void run(std::function<void()> work) override { pending_.push_back(std::move(work)); }
    std::size_t pendingCount() const { return pending_.size(); }
    // Runs the work queued at `index` (0 is the oldest) and removes it.
    void runAt(std::size_t index);
    void runNext() { runAt(0); }
    void runLast() { runAt(pending_.size() - 1); }
    // Runs everything queued, including work queued while running.
    void runAll();

private:
    std::deque<std::function<void()>> pending_;
};

// How one read ended. Exactly one of value and error is set.
template <typename Value>
struct ReadResult {
    std::optional<Value> value;
    std::exception_ptr error;
    bool succeeded() const { return value.has_value(); }
};

// The sentence of a read's failure, as the screens show it: a database failure in plain words,
// never its statement.
std::string readErrorText(const std::exception_ptr& error);
// True for a failure that only says the host has closed or replaced the reader the read used:
// such a read is superseded by the host's next generation, never shown as a failure.
bool isSupersededReadError(const std::exception_ptr& error);

// Runs reads off the GUI thread and posts each result back to the GUI thread, where only the
// newest read started applies: a result of a read that a later start() or cancel() overtook is
// dropped, success or failure alike, and so is a failure of a closed reader. Owned by a model on
// the GUI thread; results that arrive after it is destroyed are dropped.
class LatestReadGate {
public:
    explicit LatestReadGate(QObject* context, ReadExecutor& executor = ReadExecutor::pool());
    ~LatestReadGate();
    LatestReadGate(const LatestReadGate&) = delete;
    LatestReadGate& operator=(const LatestReadGate&) = delete;

    // Starts a read: `read` runs on the executor, `apply` on the GUI thread if this read is still
    // the newest when its result arrives. Returns the read's sequence number.
    template <typename Value>
    std::uint64_t start(std::function<Value()> read, std::function<void(ReadResult<Value>)> apply) {
        const std::uint64_t sequence = ++latest_;
        running_ = true;
        auto mailbox = mailbox_;
        executor_.run([mailbox, sequence, read = std::move(read), apply = std::move(apply)]() mutable {
            auto result = std::make_shared<ReadResult<Value>>();
            try {
                result->value.emplace(read());
            } catch (...) {
                result->error = std::current_exception();
            }
            const bool superseded = result->error && isSupersededReadError(result->error);
            Mailbox::post(mailbox, sequence, superseded, [result, apply = std::move(apply)] { apply(std::move(*result)); });
        });
        return sequence;
    }
    // No read started so far applies its result.
    void cancel();
    // A read has started whose result has not yet applied or been dropped.
    bool isRunning() const { return running_; }
    std::uint64_t latest() const { return latest_; }

private:
    // Workers post here; the gate detaches it when it goes, so late results find nobody.
    struct Mailbox {
        std::mutex mutex;
        LatestReadGate* gate = nullptr;
        QObject* context = nullptr;
        static void post(const std::shared_ptr<Mailbox>& self, std::uint64_t sequence, bool superseded,
                         std::function<void()> apply);
    };
    void deliver(std::uint64_t sequence, bool superseded, const std::function<void()>& apply);

    ReadExecutor& executor_;
    std::shared_ptr<Mailbox> mailbox_;
    std::uint64_t latest_ = 0;
    bool running_ = false;
};

// Runs `function` on the GUI thread, from any thread.
void postToGuiThread(std::function<void()> function);

// One read whose result goes to the GUI thread unless `context` is gone by then; no ordering
// between reads (for reads each asked once, such as a message's raw bytes).
template <typename Value>
void runRead(QObject* context, std::function<Value()> read, std::function<void(ReadResult<Value>)> apply,
             ReadExecutor& executor = ReadExecutor::pool()) {
    // The pointer is only read on the GUI thread, where the context lives and dies.
    QPointer<QObject> guard(context);
    executor.run([guard, read = std::move(read), apply = std::move(apply)]() mutable {
        auto result = std::make_shared<ReadResult<Value>>();
        try {
            result->value.emplace(read());
        } catch (...) {
            result->error = std::current_exception();
        }
        postToGuiThread([guard, result, apply = std::move(apply)] {
            if (guard) apply(std::move(*result));
        });
    });
}

}  // namespace cobaltmere::app
