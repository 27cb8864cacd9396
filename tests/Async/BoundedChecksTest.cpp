#include "Async/BoundedChecks.hpp"
#include "support/UploadTestSupport.hpp"
#include "Platform/ManualClock.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace Tovra::Bridge::Async {
namespace {

using namespace std::chrono_literals;
using Testing::BackgroundIo;
using Testing::RunToEnd;

// A check that holds the gate until the test lets it go.
struct HeldCheck {
    std::promise<void> Started;
    std::promise<void> Release;
    std::shared_future<void> Released{Release.get_future().share()};
    std::atomic<bool> Finished{false};

    std::function<int()> Body() {
        return [this] {
            Started.set_value();
            Released.wait();
            Finished = true;
            return 1;
        };
    }
};

void waitForWakes(const Platform::ManualClock& clock, std::size_t count) {
    while (clock.PendingWakes() < count) {
        std::this_thread::yield();
    }
}

// A first check that holds the gate until the test releases it, started through checks with a
// limit of 2 s on a manual clock and a background I/O thread. The members are in this order so
// that the checks (and their thread) end before the held check.
struct GateHeldByAFirstCheck {
    GateHeldByAFirstCheck() { first.Started.get_future().wait(); }

    HeldCheck first;
    Testing::BackgroundIo io;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    BoundedChecks checks{2s, clock};
    std::future<std::optional<int>> firstResult = io.Start(checks.RunAsync<int>(first.Body()));
};

TEST(BoundedChecksTest, RunsTheCheckOffTheCallersThreadAndHandsBackItsValue) {
    BoundedChecks checks(10s);
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    const auto value = Testing::RunToEnd(checks.RunAsync<int>([&] {
        ranOn = std::this_thread::get_id();
        return 42;
    }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(ranOn, caller);
}

TEST(BoundedChecksTest, ALimitOfZeroRunsNothing) {
    BoundedChecks checks(0s);
    bool ran = false;
    EXPECT_EQ(Testing::RunToEnd(checks.RunAsync<int>([&] {
                  ran = true;
                  return 1;
              })),
              std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(BoundedChecksTest, AnExceptionOfTheCheckReachesTheCallerAndTheGateOpensAgain) {
    BoundedChecks checks(10s);
    EXPECT_THROW(Testing::RunToEnd(checks.RunAsync<int>([]() -> int { throw std::runtime_error("disk gone"); })),
                 std::runtime_error);
    EXPECT_EQ(Testing::RunToEnd(checks.RunAsync<int>([] { return 7; })), 7);
}

TEST(BoundedChecksTest, ASecondCheckWaitsForTheFirstToEnd) {
    GateHeldByAFirstCheck gate;
    auto& [first, io, clock, checks, firstResult] = gate;

    bool firstHadFinished = false;
    auto secondResult = io.Start(checks.RunAsync<int>([&] {
        firstHadFinished = first.Finished;
        return 2;
    }));
    waitForWakes(*clock, 2);
    first.Release.set_value();

    EXPECT_EQ(firstResult.get(), 1);
    EXPECT_EQ(secondResult.get(), 2);
    EXPECT_TRUE(firstHadFinished);
}

TEST(BoundedChecksTest, TheLimitEndsTheWaitForTheGateAndForTheCheckAndARunningCheckKeepsTheGate) {
    GateHeldByAFirstCheck gate;
    auto& [first, io, clock, checks, firstResult] = gate;
    std::atomic<bool> secondRan{false};
    auto secondResult = io.Start(checks.RunAsync<int>([&] {
        secondRan = true;
        return 2;
    }));
    waitForWakes(*clock, 2);

    clock->Advance(2s);
    // The first waited for its own (still running) check, the second for the gate.
    EXPECT_EQ(firstResult.get(), std::nullopt);
    EXPECT_EQ(secondResult.get(), std::nullopt);

    // The check that outlived its caller still holds the gate: a third caller waits behind it.
    bool firstHadFinished = false;
    auto thirdResult = io.Start(checks.RunAsync<int>([&] {
        firstHadFinished = first.Finished;
        return 3;
    }));
    waitForWakes(*clock, 1);
    first.Release.set_value();
    EXPECT_EQ(thirdResult.get(), 3);
    EXPECT_TRUE(firstHadFinished);
    EXPECT_FALSE(secondRan);
}

TEST(BoundedChecksTest, TheCallersCancellationWhileWaitingRaisesTheCancellationError) {
    GateHeldByAFirstCheck gate;
    auto& [first, io, clock, checks, firstResult] = gate;

    boost::asio::cancellation_signal cancel;
    std::atomic<bool> secondRan{false};
    auto secondResult = io.Start(checks.RunAsync<int>([&] {
        secondRan = true;
        return 2;
    }),
                                 cancel.slot());
    waitForWakes(*clock, 2);
    io.Cancel(cancel);
    try {
        secondResult.get();
        FAIL() << "no cancellation error";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    first.Release.set_value();
    EXPECT_EQ(firstResult.get(), 1);
    // The cancelled check never runs: a third one, queued behind it, comes straight after the first.
    EXPECT_EQ(Testing::RunToEnd(checks.RunAsync<int>([] { return 3; })), 3);
    EXPECT_FALSE(secondRan);
}

} // namespace
} // namespace Tovra::Bridge::Async
