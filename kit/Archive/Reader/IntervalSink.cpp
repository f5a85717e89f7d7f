/*
 * Supplies the interval sink that ignores both of its calls.
 */
#include "Archive/Reader/IntervalSink.h"

namespace cobaltmere::archive {

namespace {

class NoIntervals final : public IntervalSink {
public:
    void began(std::string_view) noexcept override {}
    void ended(std::string_view, std::chrono::nanoseconds) noexcept override {}
};

}  // namespace

std::shared_ptr<IntervalSink> noIntervals() {
    // Built on the first call; C++ runs this initialization once even when threads arrive
    // together.
    static const std::shared_ptr<IntervalSink> shared = std::make_shared<NoIntervals>();
    return shared;
}

}  // namespace cobaltmere::archive
