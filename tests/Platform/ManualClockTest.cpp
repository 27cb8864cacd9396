/*
 * Checks the two clocks behind the Clock interface. The manual clock moves only through Advance,
 * which shifts steady and UTC time together and then runs the wake-ups that have come due on the
 * calling thread. The system clock follows real time and delivers its wake-ups through the
 * executor it is given, so those tests must run the io_context before they look at the result.
 */
#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, StandsStillUntilAdvancedAndMovesBothTimes) {
    const ManualClock::UtcTime start{std::chrono::sys_days{std::chrono::March / 4 / 2025} + 5h};
    ManualClock clock(start);
    const auto steady = clock.Now();
    EXPECT_EQ(clock.UtcNow(), start);
    EXPECT_EQ(clock.Now(), steady);

    clock.Advance(90s);
    EXPECT_EQ(clock.UtcNow(), start + 90s);
    EXPECT_EQ(clock.Now(), steady + 90s);

    // A negative step is refused before the time changes, so steady time cannot go back.
    EXPECT_THROW(clock.Advance(-1ns), std::invalid_argument);
    EXPECT_EQ(clock.Now(), steady + 90s);

    EXPECT_EQ(ManualClock().UtcNow(), ManualClock::DefaultStart);
}

TEST(ManualClockTest, AdvanceWakesDueTimersInDeadlineOrder) {
    ManualClock clock;
    const auto t0 = clock.Now();
    std::vector<std::string> woken;
    clock.WakeAt(t0 + 3s, [&] { woken.push_back("3s"); });
    clock.WakeAt(t0 + 1s, [&] { woken.push_back("1s-a"); });
    // Shares its deadline with the wake-up armed just before it; equal deadlines run in the order
    // they were armed.
    clock.WakeAt(t0 + 1s, [&] { woken.push_back("1s-b"); });
    const auto cancelled = clock.WakeAt(t0 + 2s, [&] { woken.push_back("cancelled"); });
    clock.WakeAt(t0 + 10s, [&] { woken.push_back("10s"); });
    EXPECT_EQ(clock.PendingWakes(), 5u);

    EXPECT_TRUE(clock.CancelWake(cancelled));
    EXPECT_FALSE(clock.CancelWake(cancelled));

    clock.Advance(999ms);
    EXPECT_TRUE(woken.empty());

    clock.Advance(2001ms); // exactly at the 3 s deadline
    EXPECT_EQ(woken, (std::vector<std::string>{"1s-a", "1s-b", "3s"}));
    // Five were armed, one was cancelled and three ran, which leaves the one due at 10 s.
    EXPECT_EQ(clock.PendingWakes(), 1u);
}

TEST(ManualClockTest, WakeUpsMayReadTheClockAndArmFurtherTimers) {
    ManualClock clock;
    const auto t0 = clock.Now();
    std::vector<std::chrono::nanoseconds> seen;
    // A periodic timer re-arms itself from inside its wake-up, as a watchdog would.
    std::function<void()> tick = [&] {
        seen.push_back(clock.Now() - t0);
        if (seen.size() < 3) {
            clock.WakeAt(clock.Now() + 1s, tick);
        }
    };
    clock.WakeAt(t0 + 1s, tick);

    clock.Advance(1s);
    EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s}));
    // The clock reaches its new time before wake-ups run: the one due at 2 s sees 6 s, and so arms
    // the next for 7 s.
    clock.Advance(5s); // the re-armed timer fires once; its successor is due at 7 s
    EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s, 6s}));
    clock.Advance(1s);
    EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s, 6s, 7s}));
    EXPECT_EQ(clock.PendingWakes(), 0u);

    // A deadline already reached wakes at once.
    bool now = false;
    clock.WakeAt(clock.Now(), [&] { now = true; });
    // WakeAt ran the function before it returned, without an Advance.
    EXPECT_TRUE(now);
    EXPECT_EQ(clock.PendingWakes(), 0u);
}

TEST(ManualClockTest, AThrowingWakeUpLeavesTheOthersPending) {
    ManualClock clock;
    const auto t0 = clock.Now();
    bool second = false;
    clock.WakeAt(t0 + 1s, [] { throw std::runtime_error("boom"); });
    clock.WakeAt(t0 + 2s, [&] { second = true; });

    // Both wake-ups are due, but the exception leaves Advance after the first. The second stays
    // armed, and an Advance of zero is enough to run it.
    EXPECT_THROW(clock.Advance(2s), std::runtime_error);
    EXPECT_FALSE(second);
    clock.Advance(0s);
    EXPECT_TRUE(second);
}

TEST(ManualClockTest, AScheduledWakeRunsOnAdvanceAndACancelledOneNever) {
    boost::asio::io_context io; // a manual clock never uses it
    ManualClock clock;
    const Clock& asClock = clock;
    const auto t0 = clock.Now();
    std::vector<int> woken;
    const auto keep = asClock.ScheduleWake(io.get_executor(), t0 + 1s, [&] { woken.push_back(1); });
    const auto drop = asClock.ScheduleWake(io.get_executor(), t0 + 1s, [&] { woken.push_back(2); });
    EXPECT_EQ(clock.PendingWakes(), 2u);
    drop();
    drop(); // twice is harmless
    EXPECT_EQ(clock.PendingWakes(), 1u);
    clock.Advance(1s);
    EXPECT_EQ(woken, (std::vector<int>{1}));
    keep(); // after it ran: nothing
    // Nothing was posted to the context, so there is no handler to run.
    EXPECT_EQ(io.poll(), 0u);
}

TEST(SystemClockTest, SteadyTimeDoesNotGoBack) {
    const auto clock = SystemClock::Instance();
    const auto first = clock->Now();
    EXPECT_LE(first, clock->Now());
    EXPECT_GT(clock->UtcNow(), ManualClock::UtcTime{std::chrono::sys_days{std::chrono::January / 1 / 2024}});
}

TEST(SystemClockTest, AScheduledWakeRunsOnTheExecutorAndACancelledOneNever) {
    boost::asio::io_context io;
    const auto clock = SystemClock::Instance();
    int due = 0;
    int cancelled = 0;
    // Already reached: still runs on the executor, not on this thread.
    const auto dueCancel = clock->ScheduleWake(io.get_executor(), clock->Now(), [&] { ++due; });
    // A day away: only the cancel lets the context run dry.
    const auto farCancel = clock->ScheduleWake(io.get_executor(), clock->Now() + 24h, [&] { ++cancelled; });
    EXPECT_EQ(due, 0);
    farCancel();
    // run returns once no work is left: the due wake-up has run and the cancelled timer no longer
    // holds the context open.
    io.run();
    EXPECT_EQ(due, 1);
    EXPECT_EQ(cancelled, 0);
}

} // namespace
} // namespace Tovra::Bridge::Platform
