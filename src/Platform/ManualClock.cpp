/*
 * Keeps a wall time and a steady time that move together only in Advance, and a map of wake-ups
 * sorted by deadline and id. A second map from id to deadline lets CancelWake rebuild the sorted
 * key. One mutex guards all of it, and both maps must change together under it.
 */
#include "Platform/ManualClock.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Platform {

ManualClock::ManualClock(UtcTime utcStart) : utc_(utcStart) {}

Clock::UtcTime ManualClock::UtcNow() const {
    std::lock_guard lock(mutex_);
    return utc_;
}

Clock::SteadyTime ManualClock::Now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

void ManualClock::Advance(Duration by) {
    if (by < Duration::zero()) {
        throw std::invalid_argument("a manual clock cannot go back");
    }
    {
        std::lock_guard lock(mutex_);
        // Both times reach their final value before any wake-up runs: Advance by 10 from zero with
        // wake-ups at 3 and 7 runs them in that order, and both read a steady time of 10.
        utc_ += by;
        steady_ += by;
    }
    // One wake-up at a time, taken out under the lock and run outside it, so that wake-ups may
    // read the clock, register or cancel others, and a throwing one leaves the rest pending.
    for (;;) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            auto first = wakes_.begin();
            if (first == wakes_.end() || first->first.first > steady_) {
                return;
            }
            wake = std::move(first->second);
            // The id is read through the iterator, so this erase must come before the one that
            // invalidates it.
            deadlines_.erase(first->first.second);
            wakes_.erase(first);
        }
        wake();
    }
}

Clock::CancelWake ManualClock::ScheduleWake(const boost::asio::any_io_executor&, SteadyTime deadline,
                                            std::function<void()> wake) const {
    const auto id = WakeAt(deadline, std::move(wake));
    // The returned function holds a plain pointer to this clock. For a deadline already reached,
    // the wake-up has run before the caller receives it, and calling it does nothing.
    return [this, id] { CancelWake(id); };
}

ManualClock::WakeId ManualClock::WakeAt(SteadyTime deadline, std::function<void()> wake) const {
    WakeId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        if (deadline > steady_) {
            wakes_.emplace(Key{deadline, id}, std::move(wake));
            deadlines_.emplace(id, deadline);
            return id;
        }
    }
    // Reached only with the lock released, since the mutex is not recursive and the wake-up may
    // call back into the clock.
    wake();
    return id;
}

bool ManualClock::CancelWake(WakeId id) const {
    std::lock_guard lock(mutex_);
    const auto found = deadlines_.find(id);
    if (found == deadlines_.end()) {
        return false;
    }
    wakes_.erase(Key{found->second, id});
    deadlines_.erase(found);
    return true;
}

std::size_t ManualClock::PendingWakes() const {
    std::lock_guard lock(mutex_);
    return wakes_.size();
}

} // namespace Tovra::Bridge::Platform
