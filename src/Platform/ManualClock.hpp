#pragma once

#include "Platform/Clock.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace Tovra::Bridge::Platform {

// A clock for tests that stands still until Advance moves it. Timers built on the clock register
// a wake-up for their deadline; Advance runs every wake-up whose deadline it reaches.
class ManualClock final : public Clock {
public:
    using WakeId = std::uint64_t;

    // Starts at `utcStart` (by default 2025-01-01T00:00:00Z); the steady time starts at its zero.
    explicit ManualClock(UtcTime utcStart = DefaultStart);

    UtcTime UtcNow() const override;
    SteadyTime Now() const override;
    // A wake-up (WakeAt) that CancelWake withdraws; the executor is not used.
    CancelWake ScheduleWake(const boost::asio::any_io_executor& executor, SteadyTime deadline,
                            std::function<void()> wake) const override;

    // Moves both times on by `by` (not negative, else std::invalid_argument), then runs every
    // wake-up whose deadline has been reached, earliest deadline first (equal deadlines in the
    // order they were registered). Wake-ups run on the calling thread without any lock of the
    // clock held; one registered by a wake-up that is already due runs in the same Advance.
    void Advance(Duration by);

    // Registers `wake` to run once the steady time reaches `deadline`. A deadline already reached
    // runs `wake` at once on the calling thread. Keep wake-ups short: they should hand the work
    // to an executor rather than do it. The id serves to cancel. Const, like reading the time:
    // timers handed a read-only clock must still be able to wait on it.
    WakeId WakeAt(SteadyTime deadline, std::function<void()> wake) const;

    // Cancels a pending wake-up; false when it already ran or was cancelled.
    bool CancelWake(WakeId id) const;

    // The number of wake-ups waiting, so that a test can see a timer armed before it advances.
    std::size_t PendingWakes() const;

    static constexpr UtcTime DefaultStart{std::chrono::sys_days{std::chrono::January / 1 / 2025}};

private:
    // Ordered by deadline, then by registration.
    using Key = std::pair<SteadyTime, WakeId>;

    mutable std::mutex mutex_;
    UtcTime utc_;
    SteadyTime steady_{};
    mutable WakeId nextId_ = 1;
    mutable std::map<Key, std::function<void()>> wakes_;
    mutable std::map<WakeId, SteadyTime> deadlines_;
};

} // namespace Tovra::Bridge::Platform
