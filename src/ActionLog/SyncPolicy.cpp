#include "ActionLog/SyncPolicy.hpp"

#include <algorithm>

namespace Tovra::Bridge::ActionLog {

SyncPolicy::SyncPolicy() : limits_() {}

SyncPolicy::Step SyncPolicy::Next(SteadyTime now, Event event) {
    if (const auto* wrote = std::get_if<Wrote>(&event); wrote != nullptr && wrote->Lines > 0) {
        if (unsynced_ == 0) firstUnsynced_ = now;
        unsynced_ += wrote->Lines;
        lastLine_ = now;
    }
    if (unsynced_ == 0) return {};
    const auto syncBy = firstUnsynced_ + limits_.SyncAfter;
    const auto quietAt = lastLine_ + limits_.LingerFor;
    if (unsynced_ >= limits_.SyncEvery || now >= syncBy || now >= quietAt) {
        unsynced_ = 0;
        return {true, std::nullopt};
    }
    return {false, std::min(syncBy, quietAt)};
}

} // namespace Tovra::Bridge::ActionLog
