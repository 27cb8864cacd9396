#include "Async/Wakeup.hpp"

#include "Async/Cancelled.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace Tovra::Bridge::Async {

// The waiter parks on a timer of its own coroutine frame, so the wake-up holds no I/O object of
// its own: an io_context that is destroyed with the waiter parked takes the timer with it, and a
// later nudge (from any thread) finds nobody. The parked timer is only touched under the mutex.
struct Wakeup::State {
    explicit State(std::shared_ptr<const Platform::Clock> clock) : Clock(std::move(clock)) {}

    void Nudge() {
        std::lock_guard lock(Mutex);
        Woken = true;
        if (Parked != nullptr) {
            Parked->cancel();
        }
    }

    // Takes a nudge given earlier.
    bool Consume() {
        std::lock_guard lock(Mutex);
        return std::exchange(Woken, false);
    }

    std::shared_ptr<const Platform::Clock> Clock;
    std::mutex Mutex;
    boost::asio::steady_timer* Parked = nullptr;
    bool Woken = false;
};

namespace {

// Withdraws a clock wake-up when the wait ends, however it ends.
class WakeGuard {
public:
    explicit WakeGuard(Platform::Clock::CancelWake cancel) : cancel_(std::move(cancel)) {}
    WakeGuard(const WakeGuard&) = delete;
    WakeGuard& operator=(const WakeGuard&) = delete;
    ~WakeGuard() {
        if (cancel_) {
            cancel_();
        }
    }

private:
    Platform::Clock::CancelWake cancel_;
};

} // namespace

Wakeup::Wakeup(std::shared_ptr<const Platform::Clock> clock) : state_(std::make_shared<State>(std::move(clock))) {}

Wakeup::~Wakeup() = default;

void Wakeup::Wake() const { state_->Nudge(); }

boost::asio::awaitable<void> Wakeup::WaitAsync(std::optional<SteadyTime> deadline) const {
    const auto state = state_;
    if (!state->Consume()) {
        const auto executor = co_await boost::asio::this_coro::executor;
        // On the system clock the parked timer also keeps the deadline: one timer per wait.
        const auto expiry = deadline ? state->Clock->TimerExpiry(*deadline) : std::nullopt;
        boost::asio::steady_timer timer(executor, expiry.value_or(boost::asio::steady_timer::time_point::max()));
        // Unparks the timer when the wait ends, however it ends.
        struct ParkGuard {
            State& Owner;
            ~ParkGuard() {
                std::lock_guard lock(Owner.Mutex);
                Owner.Parked = nullptr;
            }
        } const parked{*state};
        std::optional<WakeGuard> guard;
        if (deadline && !expiry) {
            guard.emplace(state->Clock->ScheduleWake(executor, *deadline, [weak = std::weak_ptr<State>(state)] {
                if (const auto alive = weak.lock()) {
                    alive->Nudge();
                }
            }));
        }
        // Ends with operation_aborted both for a nudge and for a cancellation of this coroutine,
        // and without an error when the parked timer reaches the deadline.
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto wait = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [state, &timer](auto handler) {
                std::unique_lock lock(state->Mutex);
                if (std::exchange(state->Woken, false)) {
                    lock.unlock();
                    const auto executor = boost::asio::get_associated_executor(handler, timer.get_executor());
                    boost::asio::post(executor, boost::asio::append(std::move(handler), boost::system::error_code()));
                    return;
                }
                state->Parked = &timer;
                timer.async_wait(std::move(handler));
            },
            token);
        co_await std::move(wait);
        state->Consume();
    }
    ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
}

boost::asio::awaitable<void> Wakeup::UntilAsync(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline) {
    const Wakeup wakeup(clock);
    while (clock->Now() < deadline) {
        co_await wakeup.WaitAsync(deadline);
    }
}

boost::asio::awaitable<void> Wakeup::ForAsync(std::shared_ptr<const Platform::Clock> clock,
                                              Platform::Clock::Duration delay) {
    const auto deadline = clock->Now() + delay;
    co_await UntilAsync(std::move(clock), deadline);
}

} // namespace Tovra::Bridge::Async
