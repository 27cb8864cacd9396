#include "ActionLog/SyncPolicy.hpp"

#include <algorithm>

namespace Tovra::Bridge::ActionLog {

SyncPolicy::SyncPolicy() : limits_() {}

SyncPolicy::Step SyncPolicy::Next(SteadyTime now, Event event) {
    const auto* wrote = std::get_if<Wrote>(&event);
    if (wrote != nullptr && wrote->Lines > 0) {
        if (unsynced_ == 0) firstUnsynced_ = now;
        unsynced_ += wrote->Lines;
        lastLine_ = now;
    }
    Step step;
    if (unsynced_ > 0) {
        const auto syncBy = firstUnsynced_ + limits_.SyncAfter;
        const auto quietAt = lastLine_ + limits_.LingerFor;
        if (unsynced_ >= limits_.SyncEvery || now >= syncBy || now >= quietAt) {
            unsynced_ = 0;
            step.Sync = true;
        } else {
            step.WakeAt = std::min(syncBy, quietAt);
        }
    }
    // After a batch the writer rests for the window: entries queued meanwhile wait for its next
    // look instead of waking it one by one. A sync due earlier still wakes it in time.
    if (wrote != nullptr && limits_.BatchWindow > Duration::zero()) {
        const auto look = now + limits_.BatchWindow;
        step.WakeAt = step.WakeAt ? std::min(*step.WakeAt, look) : look;
        step.WakeOnEntry = false;
    }
    return step;
}

} // namespace Tovra::Bridge::ActionLog
