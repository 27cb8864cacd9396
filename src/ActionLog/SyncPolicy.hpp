#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::ActionLog {

// When the action log's writer looks at its queue, whether a queued entry may wake it meanwhile,
// and when it asks the disk to keep the lines it has handed to the system. A plain object: the
// writer tells it what happened and when, and does what the answer says.
//
// Waking the writer for each entry cost the event loop (which queues it) and the writer more
// than the entry's line, so an entry wakes the writer only when it is idle: the writer writes
// what it finds at once, then rests for BatchWindow before it looks again, and entries queued
// meanwhile wait for that look (no wake). Under a steady stream that is one wake per window and
// one write per window; an idle log is never woken. A line thus waits at most BatchWindow for the
// writer's look (plus the writes before it), and the stop does not wait for the window.
//
// A line reaches the system as soon as its batch is written, so a crash of the daemon loses at
// most the lines of the current window; what a power cut may lose is the lines not yet synced,
// which the next start repairs as a torn tail. Syncing each line took milliseconds here and would
// cap the log at a few hundred lines a second, so lines are synced together: once the log has
// been quiet for LingerFor after its last line, at the latest SyncAfter after the first line that
// waits, and after the batch that brings the lines waiting to SyncEvery.
class SyncPolicy {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    struct Limits {
        std::int64_t SyncEvery = 256;
        Duration SyncAfter = std::chrono::seconds(1);
        Duration LingerFor = std::chrono::milliseconds(100);
        // Zero: the writer looks again at once, and every entry queued while it sleeps wakes it.
        Duration BatchWindow = std::chrono::milliseconds(2);
    };

    // A batch of lines was handed to the system (lines counted as lost also end a quiet spell).
    struct Wrote {
        std::int64_t Lines = 1;
    };
    // The writer looked and found the queue empty.
    struct Idle {};
    using Event = std::variant<Wrote, Idle>;

    struct Step {
        // Ask the disk to keep what was written; the policy counts those lines as synced.
        bool Sync = false;
        // When to look at the queue again; none: only when an entry is queued.
        std::optional<SteadyTime> WakeAt;
        // Whether an entry queued before WakeAt wakes the writer (true: the writer is idle).
        bool WakeOnEntry = true;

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
