/*
 * Checks timed waits and nudges against two clocks. On the ManualClock a timed wait ends when the
 * test advances time, and PendingWakes shows whether a finished or cancelled wait left an entry
 * behind; on the SystemClock real time counts. The waits are spawned on an io_context and progress
 * while the test runs it, so an advance, a nudge or a cancellation is followed by another run
 * before the wait is expected to be done.
 */
#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Tovra::Bridge::Async {
namespace {

using namespace std::chrono_literals;
using Testing::RunUntilIdle;
using Testing::Spawn;

TEST(WakeupTest, ManualClockAdvanceWakesTheWaiterOnlyOnceItsDeadlineIsReached) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto waiting = Spawn(io, Wakeup::ForAsync(clock, 10s));
    RunUntilIdle(io);
    EXPECT_EQ(clock->PendingWakes(), 1u);

    // One nanosecond short of the deadline must not wake the waiter; the next advance brings the
    // total to exactly 10s, which must.
    clock->Advance(10s - 1ns);
    RunUntilIdle(io);
    EXPECT_FALSE(waiting->Done);

    clock->Advance(1ns);
    RunUntilIdle(io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_FALSE(waiting->Error);
    EXPECT_EQ(clock->PendingWakes(), 0u);
}

TEST(WakeupTest, CancellingTheWaiterEndsTheWaitAndRemovesTheWakeUp) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto waiting = Spawn(io, Wakeup::ForAsync(clock, 10s));
    RunUntilIdle(io);

    waiting->Cancel();
    RunUntilIdle(io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_TRUE(IsCancelled(waiting->Error));
    EXPECT_EQ(clock->PendingWakes(), 0u);
}

boost::asio::awaitable<int> countWakesAsync(std::shared_ptr<const Wakeup> wakeup, int wanted) {
    int woken = 0;
    while (woken < wanted) {
        co_await wakeup->WaitAsync();
        ++woken;
    }
    co_return woken;
}

TEST(WakeupTest, ANudgeEndsTheWaitAndOneGivenBeforeTheWaitIsKeptForIt) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto wakeup = std::make_shared<const Wakeup>(clock);
    wakeup->Wake(); // nobody waits yet: kept
    auto waiting = Spawn(io, countWakesAsync(wakeup, 2));
    RunUntilIdle(io);
    EXPECT_FALSE(waiting->Done) << "the kept nudge ends one wait only";

    // The kept nudge brought the count to 1, so one more wake-up reaches the wanted 2 and ends the
    // coroutine.
    wakeup->Wake();
    wakeup->Wake(); // nudges do not add up
    RunUntilIdle(io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_EQ(waiting->Value, 2);
    EXPECT_EQ(clock->PendingWakes(), 0u);
}

TEST(WakeupTest, ANudgeFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto wakeup = std::make_shared<const Wakeup>(clock);
    auto waiting = Spawn(io, countWakesAsync(wakeup, 1));
    RunUntilIdle(io);
    // Joining first means that Wake has returned before Done is read, so a false value shows that
    // the waiter was not resumed inside the call.
    std::thread([wakeup] { wakeup->Wake(); }).join();
    EXPECT_FALSE(waiting->Done) << "nothing runs on the nudging thread";
    // While work is outstanding, run_one blocks until a handler has run, so the loop waits for the
    // resumption without spinning.
    while (!waiting->Done) {
        io.run_one();
    }
    EXPECT_EQ(waiting->Value, 1);
}

TEST(WakeupTest, OnTheSystemClockAPassedDeadlineCompletesThroughAnAsioTimer) {
    boost::asio::io_context io;
    std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance();
    // The deadline lies one second in the past, so the wait is over without an hour or even a
    // second of real time.
    auto waiting = Spawn(io, Wakeup::UntilAsync(clock, clock->Now() - 1s));
    while (!waiting->Done) {
        io.run_one();
    }
    EXPECT_FALSE(waiting->Error);

    // A far deadline cancelled: the timer is cancelled and the context runs dry.
    auto cancelled = Spawn(io, Wakeup::ForAsync(clock, 1h));
    RunUntilIdle(io);
    EXPECT_FALSE(cancelled->Done);
    cancelled->Cancel();
    while (!cancelled->Done) {
        io.run_one();
    }
    EXPECT_TRUE(IsCancelled(cancelled->Error));
}

} // namespace
} // namespace Tovra::Bridge::Async
