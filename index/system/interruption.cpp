// The interruption of the call being made on this thread, found through a
// thread-local pointer: its check, run once an interval has passed or at
// once after EINTR, and never again once it has asked to stop.
#include "system/interruption.hpp"

namespace orvane {
namespace {

thread_local Interruption* current_interruption = nullptr;

}  // namespace

Interruption::Interruption(StopCheck check)
    : check_(check), next_check_(Clock::now() + check_interval), outer_(current_interruption) {
    current_interruption = this;
}

Interruption::~Interruption() { current_interruption = outer_; }

bool Interruption::stop_due(Clock::time_point now) {
    if (now < next_check_) return stopped();
    next_check_ = now + check_interval;
    return stop_now();
}

bool Interruption::stop_now() {
    if (stopped()) return true;
    if (check_.should_stop == nullptr || !check_.should_stop(check_.context)) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
}

Interruption* Interruption::current() { return current_interruption; }

bool Retries::again_after(int error) {
    if (error != EINTR) return false;
    Interruption* here = Interruption::current();
    if (made_ == (here != nullptr ? most_retries_signalled : most_retries_unsignalled)) {
        return false;
    }
    ++made_;
    return here == nullptr || !here->stop_now();
}

}  // namespace orvane
