// When the action log's writer looks at its queue, what may wake it, and when it syncs, step by
// step on a manual time line.

#include "ActionLog/SyncPolicy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tovra::Bridge::ActionLog {
namespace {

using namespace std::chrono_literals;
using Step = SyncPolicy::Step;
using Time = SyncPolicy::SteadyTime;

Time at(std::chrono::milliseconds ms) { return Time{} + ms; }

TEST(SyncPolicyTest, RestsAWindowAfterABatchAndSyncsAfterAQuietSpellAfterSyncAfterAndEverySyncEveryLines) {
    // One event of a story, and the step it must give.
    struct Event {
        std::chrono::milliseconds At;
        std::int64_t Lines; // 0: the writer looked and found nothing queued
        Step Expected;
    };
    struct Case {
        const char* Name;
        SyncPolicy::Limits Limits;
        std::vector<Event> Events;
    };
    const SyncPolicy::Limits defaults;
    constexpr auto none = std::nullopt;
    // Resting after a batch: only its deadline (or a queue filling up) wakes the writer.
    constexpr bool rest = false;
    // Idle: the next entry queued wakes it.
    constexpr bool idle = true;
    const Case cases[] = {
        {"nothing written: nothing to sync, no deadline", defaults, {{0ms, 0, {false, none, idle}}}},
        {"a lone line: a window's rest, then a sleep until LingerFor after it, then the sync",
         defaults,
         {{10ms, 1, {false, at(12ms), rest}}, {12ms, 0, {false, at(110ms), idle}}, {109ms, 0, {false, at(110ms), idle}},
          {110ms, 0, {true, none, idle}}, {500ms, 0, {false, none, idle}}}},
        {"each batch moves the quiet deadline on",
         defaults,
         {{0ms, 1, {false, at(2ms), rest}}, {2ms, 1, {false, at(4ms), rest}}, {4ms, 0, {false, at(102ms), idle}},
          {60ms, 1, {false, at(62ms), rest}}, {62ms, 0, {false, at(160ms), idle}}, {160ms, 0, {true, none, idle}}}},
        {"a woken writer that is late still syncs", defaults, {{0ms, 3, {false, at(2ms), rest}}, {5000ms, 0, {true, none, idle}}}},
        {"a steady load is synced SyncAfter after its first waiting line, even inside a window",
         defaults,
         {{0ms, 1, {false, at(2ms), rest}}, {500ms, 1, {false, at(502ms), rest}}, {999ms, 1, {false, at(1000ms), rest}},
          {1000ms, 1, {true, at(1002ms), rest}},
          // The next wait counts from the first line after that sync.
          {1050ms, 1, {false, at(1052ms), rest}}, {1052ms, 0, {false, at(1150ms), idle}}}},
        {"SyncEvery lines are synced at once, over batches or in one",
         defaults,
         {{0ms, 255, {false, at(2ms), rest}}, {2ms, 1, {true, at(4ms), rest}}, {4ms, 300, {true, at(6ms), rest}},
          {6ms, 0, {false, none, idle}}}},
        {"limits of its own",
         {3, 50ms, 20ms, 5ms},
         {{0ms, 1, {false, at(5ms), rest}}, {15ms, 1, {false, at(20ms), rest}}, {30ms, 1, {true, at(35ms), rest}},
          {35ms, 0, {false, none, idle}}, {40ms, 1, {false, at(45ms), rest}}, {55ms, 1, {false, at(60ms), rest}},
          {60ms, 0, {false, at(75ms), idle}}, {75ms, 0, {true, none, idle}}}},
        {"LingerFor zero syncs every batch", {256, 1s, 0ms, 2ms}, {{0ms, 2, {true, at(2ms), rest}}, {2ms, 0, {false, none, idle}}}},
        {"BatchWindow zero: every entry wakes the writer",
         {256, 1s, 100ms, 0ms},
         {{0ms, 1, {false, at(100ms), idle}}, {100ms, 0, {true, none, idle}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SyncPolicy policy(c.Limits);
        for (const auto& event : c.Events) {
            SCOPED_TRACE(std::to_string(event.At.count()) + " ms");
            const auto step = event.Lines > 0 ? policy.Next(at(event.At), SyncPolicy::Wrote{event.Lines})
                                              : policy.Next(at(event.At), SyncPolicy::Idle{});
            EXPECT_EQ(step.Sync, event.Expected.Sync);
            EXPECT_EQ(step.WakeAt, event.Expected.WakeAt);
            EXPECT_EQ(step.WakeOnEntry, event.Expected.WakeOnEntry);
            if (step.Sync) {
                EXPECT_EQ(policy.Unsynced(), 0);
            }
        }
    }
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
