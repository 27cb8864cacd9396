#include "Async/AsyncDelay.hpp"
#include "Platform/ManualClock.hpp"
#include "Platform/SystemClock.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace Tovra::Bridge::Async {
namespace {

using namespace std::chrono_literals;
using Testing::RunUntilIdle;
using Testing::Spawn;

TEST(AsyncDelayTest, ManualClockAdvanceWakesTheWaiterOnlyOnceItsDeadlineIsReached) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto waiting = Spawn(io, AsyncDelay::ForAsync(clock, 10s));
    RunUntilIdle(io);
    EXPECT_EQ(clock->PendingWakes(), 1u);

    clock->Advance(10s - 1ns);
    RunUntilIdle(io);
    EXPECT_FALSE(waiting->Done);

    clock->Advance(1ns);
    RunUntilIdle(io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_FALSE(waiting->Error);
    EXPECT_EQ(clock->PendingWakes(), 0u);
}

TEST(AsyncDelayTest, CancellationEndsTheWaitAndRemovesTheWakeUp) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    CancellationToken::Source source;
    auto waiting = Spawn(io, AsyncDelay::ForAsync(clock, 10s, source.Token()));
    RunUntilIdle(io);

    source.Cancel();
    RunUntilIdle(io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_TRUE(CancellationToken::IsCancelledError(waiting->Error));
    EXPECT_EQ(clock->PendingWakes(), 0u);
}

TEST(AsyncDelayTest, CallbackRunsAtMostOnceAndNeverAfterCancel) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    int fired = 0;
    {
        AsyncDelay cancelled(io.get_executor(), clock, clock->Now() + 5s, [&] { ++fired; });
        cancelled.Cancel();
    }
    AsyncDelay kept(io.get_executor(), clock, clock->Now() + 5s, [&] { ++fired; });
    clock->Advance(1h);
    clock->Advance(1h);
    EXPECT_EQ(fired, 1);

    // A deadline already reached fires at once.
    int atOnce = 0;
    AsyncDelay past(io.get_executor(), clock, clock->Now() - 1s, [&] { ++atOnce; });
    EXPECT_EQ(atOnce, 1);
}

TEST(AsyncDelayTest, OnTheSystemClockAPassedDeadlineCompletesThroughAnAsioTimer) {
    boost::asio::io_context io;
    std::shared_ptr<const Platform::Clock> clock = Platform::SystemClock::Instance();
    auto waiting = Spawn(io, AsyncDelay::UntilAsync(clock, clock->Now() - 1s));
    while (!waiting->Done) {
        io.run_one();
    }
    EXPECT_FALSE(waiting->Error);

    // A far deadline cancelled: the timer is cancelled and the context runs dry.
    CancellationToken::Source source;
    auto cancelled = Spawn(io, AsyncDelay::ForAsync(clock, 1h, source.Token()));
    RunUntilIdle(io);
    EXPECT_FALSE(cancelled->Done);
    source.Cancel();
    while (!cancelled->Done) {
        io.run_one();
    }
    EXPECT_TRUE(CancellationToken::IsCancelledError(cancelled->Error));
}

} // namespace
} // namespace Tovra::Bridge::Async
