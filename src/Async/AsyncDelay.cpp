#include "Async/AsyncDelay.hpp"

#include "Async/AsyncSignal.hpp"

#include <boost/asio/this_coro.hpp>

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
    state_->CancelWake = state_->Clock->ScheduleWake(executor, deadline, [state = std::weak_ptr<State>(state_)] {
        if (const auto alive = state.lock()) {
            alive->Fire();
        }
    });
}

AsyncDelay::~AsyncDelay() { Cancel(); }

void AsyncDelay::Cancel() noexcept {
    if (!state_ || !state_->Armed.exchange(false)) {
        return;
    }
    if (state_->CancelWake) {
        state_->CancelWake();
    }
}

boost::asio::awaitable<void> AsyncDelay::UntilAsync(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline,
                                                    CancellationToken cancellation) {
    cancellation.ThrowIfCancellationRequested();
    AsyncSignal reached;
    const auto executor = co_await boost::asio::this_coro::executor;
    AsyncDelay timer(executor, std::move(clock), deadline, [reached] { reached.Fire(); });
    co_await reached.WaitAsync(std::move(cancellation));
}

boost::asio::awaitable<void> AsyncDelay::ForAsync(std::shared_ptr<const Platform::Clock> clock, Duration delay,
                                                  CancellationToken cancellation) {
    const auto deadline = clock->Now() + delay;
    co_await UntilAsync(std::move(clock), deadline, std::move(cancellation));
}

} // namespace Tovra::Bridge::Async
