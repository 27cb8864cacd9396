#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "Async/CancellationToken.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Async {

// A one-shot timer on the injectable clock, which does the waiting (Platform::Clock::ScheduleWake:
// a real timer on `executor` for the system clock, a wake-up that Advance runs for a manual one).
// The callback runs at most once; keep it short: it should wake something, not do the work.
class AsyncDelay {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    AsyncDelay(const boost::asio::any_io_executor& executor, std::shared_ptr<const Platform::Clock> clock,
               SteadyTime deadline, std::function<void()> callback);
    AsyncDelay(const AsyncDelay&) = delete;
    AsyncDelay& operator=(const AsyncDelay&) = delete;
    // Cancels the timer; a callback that has not begun will not run.
    ~AsyncDelay();

    void Cancel() noexcept;

    // Waits until the clock reaches `deadline`; the cancellation error when `cancellation` is
    // requested first. Runs the timer on the calling coroutine's executor.
    static boost::asio::awaitable<void> UntilAsync(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline,
                                                   CancellationToken cancellation = {});
    static boost::asio::awaitable<void> ForAsync(std::shared_ptr<const Platform::Clock> clock, Duration delay,
                                                 CancellationToken cancellation = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
