#include "Async/AsyncDelay.hpp"

#include "Async/AsyncSignal.hpp"
#include "Platform/ManualClock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <optional>

namespace Tovra::Bridge::Async {

struct AsyncDelay::State {
    std::atomic<bool> Armed{true};
    std::function<void()> Callback;
    std::shared_ptr<const Platform::ManualClock> Manual;
    std::optional<Platform::ManualClock::WakeId> WakeId;
    std::shared_ptr<boost::asio::steady_timer> Timer;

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
    state_->Manual = std::dynamic_pointer_cast<const Platform::ManualClock>(clock);
    if (state_->Manual) {
        state_->WakeId = state_->Manual->WakeAt(deadline, [state = std::weak_ptr<State>(state_)] {
            if (const auto alive = state.lock()) {
                alive->Fire();
            }
        });
        return;
    }
    const auto left = deadline - clock->Now();
    state_->Timer = std::make_shared<boost::asio::steady_timer>(executor);
    state_->Timer->expires_after(left < Duration::zero() ? Duration::zero() : left);
    state_->Timer->async_wait([state = std::weak_ptr<State>(state_)](const boost::system::error_code& error) {
        if (error) {
            return;
        }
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
    if (state_->Manual && state_->WakeId) {
        state_->Manual->CancelWake(*state_->WakeId);
    }
    if (state_->Timer) {
        state_->Timer->cancel();
    }
}

boost::asio::awaitable<void> AsyncDelay::Until(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline,
                                               CancellationToken cancellation) {
    cancellation.ThrowIfCancellationRequested();
    AsyncSignal reached;
    const auto executor = co_await boost::asio::this_coro::executor;
    AsyncDelay timer(executor, std::move(clock), deadline, [reached] { reached.Fire(); });
    co_await reached.Wait(std::move(cancellation));
}

boost::asio::awaitable<void> AsyncDelay::For(std::shared_ptr<const Platform::Clock> clock, Duration delay,
                                             CancellationToken cancellation) {
    const auto deadline = clock->Now() + delay;
    co_await Until(std::move(clock), deadline, std::move(cancellation));
}

} // namespace Tovra::Bridge::Async
