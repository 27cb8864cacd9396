/*
 * Runs a callback once at a deadline unless it is cancelled first. The wake-up and Cancel both
 * swap the shared Armed flag to false, and whichever finds it true wins.
 */
#include "Async/AsyncDelay.hpp"

#include <atomic>
#include <functional>

namespace Tovra::Bridge::Async {

struct AsyncDelay::State {
    std::atomic<bool> Armed{true};
    std::function<void()> Callback;
    // Kept alive for the canceller, which may name the clock.
    std::shared_ptr<const Platform::Clock> Clock;
    Platform::Clock::CancelWake CancelWake;

    void Fire() {
        if (Armed.exchange(false)) {
            // Moved to a local so that whatever the callback captured is released once the call
            // ends.
            auto callback = std::move(Callback);
            callback();
        }
    }
};

AsyncDelay::AsyncDelay(const boost::asio::any_io_executor& executor, std::shared_ptr<const Platform::Clock> clock,
                       SteadyTime deadline, std::function<void()> callback)
    : state_(std::make_shared<State>()) {
    state_->Callback = std::move(callback);
    state_->Clock = std::move(clock);
    // The wake-up holds the state weakly, so a pending one does not keep a destroyed delay alive.
    state_->CancelWake = state_->Clock->ScheduleWake(executor, deadline, [state = std::weak_ptr<State>(state_)] {
        if (const auto alive = state.lock()) {
            alive->Fire();
        }
    });
}

AsyncDelay::~AsyncDelay() { Cancel(); }

void AsyncDelay::Cancel() noexcept {
    // When the callback has already begun, this returns without waiting for it.
    if (!state_ || !state_->Armed.exchange(false)) {
        return;
    }
    if (state_->CancelWake) {
        state_->CancelWake();
    }
}

} // namespace Tovra::Bridge::Async
