#pragma once

#include <memory>
#include <mutex>

namespace cobaltmere::importer {

// The flag through which a run is stopped from any thread. Shared by reference (see make())
// between the engine and whoever cancels it. Once raised it stays raised: an engine that was
// cancelled stays cancelled, which is why each run gets a new engine.
//
// Thread safety: raise() and isRaised() may be called from any thread at the same time; a
// reader sees the old value or the new one, never anything else.
class CancelFlag {
public:
    static std::shared_ptr<CancelFlag> make() { return std::make_shared<CancelFlag>(); }

    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    void raise() {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = true;
    }

    bool isRaised() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

}  // namespace cobaltmere::importer
