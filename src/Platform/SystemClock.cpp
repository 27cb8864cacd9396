/*
 * Gives the program the machine's wall and steady time and wakes callers at a steady deadline
 * through Asio timers. ScheduleWake turns the deadline into a remaining wait with Now, and the
 * canceller it returns holds the timer. The class adds no state of its own; Instance shares one
 * object.
 */
#include "Platform/SystemClock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace Tovra::Bridge::Platform {

std::shared_ptr<const SystemClock> SystemClock::Instance() {
    static const auto instance = std::make_shared<const SystemClock>();
    return instance;
}

Clock::UtcTime SystemClock::UtcNow() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Clock::SteadyTime SystemClock::Now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

std::optional<std::chrono::steady_clock::time_point> SystemClock::TimerExpiry(SteadyTime deadline) const {
    return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
}

Clock::CancelWake SystemClock::ScheduleWake(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                                            std::function<void()> wake) const {
    // A deadline already passed gives a negative wait, which is clamped to zero: 5 ms late waits 0
    // ms. The wake still runs through the executor, not inside this call.
    const auto left = deadline - Now();
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    timer->expires_after(left < Duration::zero() ? Duration::zero() : left);
    timer->async_wait([wake = std::move(wake)](const boost::system::error_code& error) {
        if (!error) {
            wake();
        }
    });
    // The canceller owns the timer: dropping it ends the wait like a cancel does.
    return [timer = std::move(timer)] { timer->cancel(); };
}

} // namespace Tovra::Bridge::Platform
