#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "Async/CancellationToken.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Async {

// A one-shot timer on the injectable clock. On a Platform::ManualClock it registers a wake-up, so
// that ManualClock::Advance fires it once the deadline is reached; on any other clock it runs an
// Asio steady timer for the time left. The callback runs at most once, on the thread that
// advances the manual clock or on `executor`; a deadline already reached fires it at once, on the
// constructing thread. Keep callbacks short: they should wake something, not do the work.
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
    static boost::asio::awaitable<void> Until(std::shared_ptr<const Platform::Clock> clock, SteadyTime deadline,
                                              CancellationToken cancellation = {});
    static boost::asio::awaitable<void> For(std::shared_ptr<const Platform::Clock> clock, Duration delay,
                                            CancellationToken cancellation = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
