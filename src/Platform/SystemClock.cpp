#include "Platform/SystemClock.hpp"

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

} // namespace Tovra::Bridge::Platform
