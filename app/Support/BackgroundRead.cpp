/*
 * Runs work away from the GUI thread and brings read results back to it. A gate numbers each read,
 * the executor runs it, and the shared mailbox queues the outcome to the context's thread, where
 * the number is checked against the newest before anything applies. The serial queue and the
 * mailbox are held by shared pointers, so work in flight can outlive the executor or gate that
 * started it. The gate's counter and running flag have no lock, so starting, cancelling and
 * delivering must stay on one thread.
 */
#include "Support/BackgroundRead.h"

#include "Archive/Reader/ArchiveReader.h"
#include "SQLiteKit/SQLiteError.h"
#include "Support/WorkerPools.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace cobaltmere::app {

namespace {

class PoolExecutor final : public ReadExecutor {
public:
    void run(std::function<void()> work) override { readPool().start(std::move(work)); }
};

}  // namespace

ReadExecutor& ReadExecutor::pool() {
    static PoolExecutor executor;
    return executor;
}

struct SerialExecutor::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> pending;
    bool draining = false;

    // Runs on a pool thread until nothing is left; one drain at a time keeps the order.
    static void drain(const std::shared_ptr<Queue>& self) {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(self->mutex);
                if (self->pending.empty()) {
                    // Cleared under the same lock that saw the queue empty. Otherwise a run() in
                    // between could push its work, see a drain still marked active and return,
                    // leaving that work stranded.
                    self->draining = false;
                    return;
                }
                work = std::move(self->pending.front());
                self->pending.pop_front();
            }
            // A piece that throws must not stop the pieces behind it; callers catch their own.
            try {
                // Called with the mutex released, so a piece may itself call run() on this
                // executor without deadlock.
                work();
            } catch (...) {
            }
        }
    }
};

SerialExecutor::SerialExecutor() : queue_(std::make_shared<Queue>()) {}

void SerialExecutor::run(std::function<void()> work) {
    std::lock_guard lock(queue_->mutex);
    queue_->pending.push_back(std::move(work));
    // Three calls in a burst start one drain: the first sets the flag, and the other two only
    // append.
    if (queue_->draining) return;
    queue_->draining = true;
    waitingPool().start([queue = queue_] { Queue::drain(queue); });
}

void ManualReadExecutor::runAt(std::size_t index) {
    // Also covers runLast() on an empty queue, where size() - 1 wraps to the largest index.
    if (index >= pending_.size()) return;
    // Taken out before it runs, because the work may queue more and change the deque.
    std::function<void()> work = std::move(pending_[index]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    work();
}

void ManualReadExecutor::runAll() {
    while (!pending_.empty()) runNext();
}

namespace {

// What a database failure means to the owner; the statement and the codes stay in the log.
std::string databaseFailureText(const sqlitekit::SQLiteError& failure) {
    switch (failure.code()) {
    case 5:   // busy
    case 6:   // locked
        return "the archive is busy with other work; try again in a moment";
    case 7: return "there was not enough memory";
    case 8: return "the archive cannot be written to";
    case 9: return "the read was stopped";
    case 10: return "the disk could not be read or written";
    case 11:  // corrupt
    case 26:  // not a database
        return "the archive database is damaged";
    case 13: return "the disk is full";
    case 14: return "the archive database could not be opened";
    default: return "the archive database could not answer: " + failure.message();
    }
}

}  // namespace

std::string readErrorText(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const sqlitekit::SQLiteError& failure) {
        return databaseFailureText(failure);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an unknown error";
    }
}

bool isSupersededReadError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const archive::ArchiveReaderClosed&) {
        return true;
    } catch (...) {
        return false;
    }
}

void postToGuiThread(std::function<void()> function) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(function), Qt::QueuedConnection);
}

LatestReadGate::LatestReadGate(QObject* context, ReadExecutor& executor)
    : executor_(executor), mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->gate = this;
    mailbox_->context = context;
}

LatestReadGate::~LatestReadGate() {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->gate = nullptr;
    mailbox_->context = nullptr;
}

void LatestReadGate::cancel() {
    // Reads already running are not stopped. If read 3 is in flight, the counter becomes 4 and its
    // result no longer matches in deliver().
    ++latest_;
    running_ = false;
}

void LatestReadGate::Mailbox::post(const std::shared_ptr<Mailbox>& self, std::uint64_t sequence, bool superseded,
                                   std::function<void()> apply) {
    // Held until the call is queued, so the gate's destructor cannot clear the context between the
    // check and its use.
    std::lock_guard lock(self->mutex);
    if (!self->gate) return;
    // Delivered through the context, so a result posted just before the owner goes dies with it.
    QMetaObject::invokeMethod(
        self->context,
        [self, sequence, superseded, apply = std::move(apply)] {
            LatestReadGate* owner = nullptr;
            {
                std::lock_guard innerLock(self->mutex);
                // The lock is released before deliver(), since apply may destroy the gate, whose
                // destructor takes this mutex.
                owner = self->gate;
            }
            if (owner) owner->deliver(sequence, superseded, apply);
        },
        Qt::QueuedConnection);
}

void LatestReadGate::deliver(std::uint64_t sequence, bool superseded, const std::function<void()>& apply) {
    // Tested before the flag is cleared, so an overtaken result cannot mark the newer read as
    // finished.
    if (sequence != latest_) return;
    running_ = false;
    if (superseded) return;
    // Comes last because apply may start another read, which sets the flag again, or destroy this
    // gate.
    apply();
}

}  // namespace cobaltmere::app
