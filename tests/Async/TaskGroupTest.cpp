/*
 * Takes TaskGroup through its life on one io_context: tasks are spawned, RunUntilIdle lets them
 * reach their waits, StopAsync is started beside them, and the outcome is read back. The
 * coroutines record how they ended in shared_ptr flags, which can still be read once the coroutine
 * is gone. Failures come back through the report callback given to the constructor. Tasks move on
 * while the context runs, so the checks on their progress follow a RunUntilIdle.
 */
#include "Async/AsyncSignal.hpp"
#include "Async/TaskGroup.hpp"
#include "Async/Wakeup.hpp"
#include "Platform/ManualClock.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Testing::RunUntilIdle;
using Testing::Spawn;

struct Reported {
    std::vector<std::string> Names;
    std::vector<std::string> Texts;
};

TaskGroup::Report recordInto(std::shared_ptr<Reported> reported) {
    return [reported](std::string_view name, const std::exception_ptr& failure) {
        reported->Names.emplace_back(name);
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach
            // what(). Only types derived from std::exception are caught here.
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reported->Texts.emplace_back(error.what());
        }
    };
}

// Waits an hour on the manual clock; marks how it ended.
asio::awaitable<void> waitAnHourAsync(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<int> ended) {
    // `*ended` stays 0 while the wait runs, becomes 1 when the hour has passed and 2 when an
    // exception ends it. The rethrow lets the group see the cancellation instead of a normal end.
    try {
        co_await Wakeup::ForAsync(std::move(clock), 1h);
        *ended = 1;
    } catch (...) {
        *ended = 2;
        throw;
    }
}

// Once cancelled, still needs `release` before it ends: a task that cleans up after the stop.
asio::awaitable<void> slowToEndAsync(AsyncSignal never, AsyncSignal release, std::shared_ptr<bool> ended) {
    try {
        co_await never.WaitAsync();
    } catch (...) {
    }
    // After a cancellation Asio makes the next co_await throw as well, so without this reset the
    // wait for `release` would end at once and the task could not outlast the stop.
    co_await asio::this_coro::reset_cancellation_state();
    co_await release.WaitAsync();
    *ended = true;
}

TEST(TaskGroupTest, StopCancelsEveryTaskAndEndsOnlyOnceTheLastHasEnded) {
    asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    auto reported = std::make_shared<Reported>();
    TaskGroup group(io.get_executor(), recordInto(reported));

    auto first = std::make_shared<int>(0);
    auto second = std::make_shared<int>(0);
    auto slow = std::make_shared<bool>(false);
    AsyncSignal release;
    EXPECT_TRUE(group.Spawn("first", waitAnHourAsync(clock, first)));
    EXPECT_TRUE(group.Spawn("second", waitAnHourAsync(clock, second)));
    // Nobody fires the temporary signal, so only the stop can end the first wait; `release` stays
    // in the test's hands.
    EXPECT_TRUE(group.Spawn("slow", slowToEndAsync(AsyncSignal(), release, slow)));
    RunUntilIdle(io);
    EXPECT_EQ(group.Count(), 3u);

    auto stop = Spawn(io, group.StopAsync());
    RunUntilIdle(io);
    EXPECT_EQ(*first, 2);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(group.Count(), 1u);
    EXPECT_FALSE(stop->Done) << "a task is still cleaning up";

    release.Fire();
    RunUntilIdle(io);
    EXPECT_TRUE(*slow);
    EXPECT_EQ(group.Count(), 0u);
    ASSERT_TRUE(stop->Done);
    EXPECT_FALSE(stop->Error);
    EXPECT_TRUE(reported->Names.empty()) << "a cancellation is no failure";
}

TEST(TaskGroupTest, AFailureIsReportedWithItsNameAndASuccessIsNot) {
    asio::io_context io;
    auto reported = std::make_shared<Reported>();
    TaskGroup group(io.get_executor(), recordInto(reported));
    group.Spawn("fine", []() -> asio::awaitable<void> { co_return; }());
    // The co_return after the throw makes this lambda a coroutine. Without it the exception would
    // leave the call itself, before Spawn is reached.
    group.Spawn("broken", []() -> asio::awaitable<void> {
        throw std::runtime_error("the store could not be written");
        co_return;
    }());
    RunUntilIdle(io);
    EXPECT_EQ(group.Count(), 0u);
    EXPECT_EQ(reported->Names, std::vector<std::string>{"broken"});
    EXPECT_EQ(reported->Texts, std::vector<std::string>{"the store could not be written"});
}

TEST(TaskGroupTest, AStoppedGroupStartsNothingAndAnEmptyOneStopsAtOnce) {
    asio::io_context io;
    TaskGroup group(io.get_executor(), nullptr);
    auto stop = Spawn(io, group.StopAsync());
    RunUntilIdle(io);
    EXPECT_TRUE(stop->Done);
    EXPECT_TRUE(group.Stopping());

    auto ran = std::make_shared<bool>(false);
    // `ran` is a parameter and not a capture: parameters are copied into the coroutine frame,
    // while captures would go away with the temporary lambda at the end of the statement.
    EXPECT_FALSE(group.Spawn("late", [](std::shared_ptr<bool> ran) -> asio::awaitable<void> {
        *ran = true;
        co_return;
    }(ran)));
    RunUntilIdle(io);
    EXPECT_FALSE(*ran);
    EXPECT_EQ(group.Count(), 0u);

    auto again = Spawn(io, group.StopAsync());
    RunUntilIdle(io);
    EXPECT_TRUE(again->Done);
}

TEST(TaskGroupTest, ATaskOnAnotherExecutorIsCancelledThereAndCountedOutHere) {
    asio::io_context io;
    auto clock = std::make_shared<Platform::ManualClock>();
    TaskGroup group(io.get_executor(), nullptr);
    // The strand wraps the same io_context, so one RunUntilIdle drives both the task and the
    // group's own executor.
    auto strand = asio::make_strand(io);
    auto ended = std::make_shared<int>(0);
    group.Spawn(strand, "on a strand", waitAnHourAsync(clock, ended));
    RunUntilIdle(io);
    EXPECT_EQ(group.Count(), 1u);
    auto stop = Spawn(io, group.StopAsync());
    RunUntilIdle(io);
    EXPECT_EQ(*ended, 2);
    EXPECT_TRUE(stop->Done);
    EXPECT_EQ(group.Count(), 0u);
}

} // namespace
} // namespace Tovra::Bridge::Async
