#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace Tovra::Bridge::Platform {

// The daemon's source of time. Every time-out, timer and time stamp reads it, so that tests can
// run on a ManualClock and move time on instead of sleeping. Implementations are thread-safe.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    // Wall-clock time in UTC: for time stamps, day files and expiry dates.
    using UtcTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
    // Monotonic time: for time-outs and intervals; never jumps with the wall clock.
    using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

    virtual ~Clock() = default;

    // Cancels a scheduled wake-up that has not run yet; afterwards it never runs. Callable from
    // any thread, more than once, while the clock exists.
    using CancelWake = std::function<void()>;

    virtual UtcTime UtcNow() const = 0;
    virtual SteadyTime Now() const = 0;

    // Runs `wake` once, when the steady time reaches `deadline`: the system clock waits with an
    // Asio timer on `executor` and runs it there; a manual clock runs it on the thread that moves
    // it past the deadline (at once, on this thread, when the deadline is already reached). Keep
    // wake-ups short: they should wake something, not do the work. Timers on the clock wait this
    // way, so they never need to know which clock they have.
    virtual CancelWake ScheduleWake(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                                    std::function<void()> wake) const = 0;

    // Where an Asio steady_timer expires to wake at `deadline`, for a clock whose steady time is
    // the machine's steady clock: a waiter can then park on one timer that also keeps its time.
    // Nothing for a clock that runs its own wake-ups (a manual clock): use ScheduleWake then.
    virtual std::optional<std::chrono::steady_clock::time_point> TimerExpiry(SteadyTime deadline) const {
        (void)deadline;
        return std::nullopt;
    }

protected:
    Clock() = default;
    Clock(const Clock&) = default;
    Clock& operator=(const Clock&) = default;
};

} // namespace Tovra::Bridge::Platform
