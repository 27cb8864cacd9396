/*
 * Drives a delay with a manual clock and checks that its callback runs once after the deadline,
 * not at all after Cancel, and immediately when the deadline has already passed.
 */
#include "Async/AsyncDelay.hpp"
#include "Platform/ManualClock.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace Tovra::Bridge::Async {
namespace {

using namespace std::chrono_literals;

TEST(AsyncDelayTest, CallbackRunsAtMostOnceAndNeverAfterCancel) {
    boost::asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    int fired = 0;
    {
        AsyncDelay cancelled(io.get_executor(), clock, clock->Now() + 5s, [&] { ++fired; });
        cancelled.Cancel();
    }
    AsyncDelay kept(io.get_executor(), clock, clock->Now() + 5s, [&] { ++fired; });
    // Both jumps pass the 5s deadline, so a repeating callback would give 2. Nothing runs io here.
    clock->Advance(1h);
    clock->Advance(1h);
    EXPECT_EQ(fired, 1);

    // A deadline already reached fires at once.
    int atOnce = 0;
    AsyncDelay past(io.get_executor(), clock, clock->Now() - 1s, [&] { ++atOnce; });
    EXPECT_EQ(atOnce, 1);
}

} // namespace
} // namespace Tovra::Bridge::Async
