#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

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

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
