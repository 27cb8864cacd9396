// When the action log's writer syncs and how long it sleeps, step by step on a manual time line.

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

TEST(SyncPolicyTest, SyncsAfterAQuietSpellAtTheLatestAfterSyncAfterAndEverySyncEveryLines) {
    // One event of a story, and the step it must give.
    struct Event {
        std::chrono::milliseconds At;
        std::int64_t Lines; // 0: the writer woke with nothing queued
        Step Expected;
    };
    struct Case {
        const char* Name;
        SyncPolicy::Limits Limits;
        std::vector<Event> Events;
    };
    const SyncPolicy::Limits defaults;
    const Case cases[] = {
        {"nothing written: nothing to sync, no deadline", defaults, {{0ms, 0, {false, std::nullopt}}}},
        {"a lone line is synced LingerFor after it",
         defaults,
         {{10ms, 1, {false, at(110ms)}}, {109ms, 0, {false, at(110ms)}}, {110ms, 0, {true, std::nullopt}},
          {500ms, 0, {false, std::nullopt}}}},
        {"each line moves the quiet deadline on",
         defaults,
         {{0ms, 1, {false, at(100ms)}}, {60ms, 1, {false, at(160ms)}}, {100ms, 0, {false, at(160ms)}},
          {160ms, 0, {true, std::nullopt}}}},
        {"a woken writer that is late still syncs", defaults, {{0ms, 3, {false, at(100ms)}}, {5000ms, 0, {true, std::nullopt}}}},
        {"a steady load is synced SyncAfter after its first waiting line",
         defaults,
         {{0ms, 1, {false, at(100ms)}}, {90ms, 1, {false, at(190ms)}}, {180ms, 1, {false, at(280ms)}},
          {900ms, 1, {false, at(1000ms)}}, {990ms, 1, {false, at(1000ms)}}, {1000ms, 1, {true, std::nullopt}},
          // The next wait counts from the first line after that sync.
          {1050ms, 1, {false, at(1150ms)}}}},
        {"SyncEvery lines are synced at once, in a batch or line by line",
         defaults,
         {{0ms, 255, {false, at(100ms)}}, {1ms, 1, {true, std::nullopt}}, {2ms, 300, {true, std::nullopt}},
          {3ms, 1, {false, at(103ms)}}}},
        {"limits of its own",
         {3, 50ms, 20ms},
         {{0ms, 1, {false, at(20ms)}}, {15ms, 1, {false, at(35ms)}}, {30ms, 1, {true, std::nullopt}},
          {40ms, 1, {false, at(60ms)}}, {55ms, 1, {false, at(75ms)}}, {75ms, 0, {true, std::nullopt}}}},
        {"LingerFor zero syncs every batch", {256, 1s, 0ms}, {{0ms, 2, {true, std::nullopt}}, {1ms, 0, {false, std::nullopt}}}},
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
            if (step.Sync) {
                EXPECT_EQ(policy.Unsynced(), 0);
            }
        }
    }
}

} // namespace
} // namespace Tovra::Bridge::ActionLog
