#pragma once

#include <chrono>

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

    virtual UtcTime UtcNow() const = 0;
    virtual SteadyTime Now() const = 0;

protected:
    Clock() = default;
    Clock(const Clock&) = default;
    Clock& operator=(const Clock&) = default;
};

} // namespace Tovra::Bridge::Platform
