#pragma once

#include "Platform/Clock.hpp"

#include <memory>

namespace Tovra::Bridge::Platform {

// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    // The one shared instance.
    static std::shared_ptr<const SystemClock> Instance();

    UtcTime UtcNow() const override;
    SteadyTime Now() const override;
    CancelWake ScheduleWake(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                            std::function<void()> wake) const override;
    std::optional<std::chrono::steady_clock::time_point> TimerExpiry(SteadyTime deadline) const override;
};

} // namespace Tovra::Bridge::Platform
