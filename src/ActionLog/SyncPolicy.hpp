#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::ActionLog {

// When the action log's writer asks the disk to keep the lines it has handed to the system, and
// how long it may sleep while nothing is queued. A plain object: the writer tells it what happened
// and when, and does what the answer says.
//
// A line reaches the system as soon as its batch is written, so a crash of the daemon loses
// nothing; what a power cut may lose is the lines not yet synced, which the next start repairs as
// a torn tail. Syncing each line took milliseconds here and would cap the log at a few hundred
// lines a second, so lines are synced together: once the log has been quiet for LingerFor after
// its last line, at the latest SyncAfter after the first line that waits, and every SyncEvery lines.
class SyncPolicy {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    struct Limits {
        std::int64_t SyncEvery = 256;
        Duration SyncAfter = std::chrono::seconds(1);
        Duration LingerFor = std::chrono::milliseconds(100);
    };

    // Lines were handed to the system (or counted as lost: they still end a quiet spell).
    struct Wrote {
        std::int64_t Lines = 1;
    };
    // The queue is empty: the writer woke at the time the last step asked for (or earlier).
    struct Idle {};
    using Event = std::variant<Wrote, Idle>;

    struct Step {
        // Ask the disk to keep what was written; the policy counts those lines as synced.
        bool Sync = false;
        // When to look again if nothing is queued; none: sleep until a line is queued.
        std::optional<SteadyTime> WakeAt;

        bool operator==(const Step&) const = default;
    };

    SyncPolicy();
    explicit SyncPolicy(Limits limits) : limits_(limits) {}

    Step Next(SteadyTime now, Event event);

    // Lines written since the last sync.
    std::int64_t Unsynced() const noexcept { return unsynced_; }

private:
    Limits limits_;
    std::int64_t unsynced_ = 0;
    SteadyTime firstUnsynced_{};
    SteadyTime lastLine_{};
};

} // namespace Tovra::Bridge::ActionLog
