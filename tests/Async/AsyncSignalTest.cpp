/*
 * Exercises a one-shot signal, a set-once result and the cancellation error they share. Coroutines
 * are spawned, run until they park, then woken by Fire or TrySet; their progress shows only after
 * the io_context runs again, whereas subscribers are called without one. Signals and results are
 * passed by value, and the copies act on the same state. Further tests cover cancelling one
 * waiter, destroying an io_context under a waiter, and setters racing on several threads.
 */
#include "Async/AsyncResult.hpp"
#include "Async/AsyncSignal.hpp"
#include "Async/Cancelled.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Tovra::Bridge::Async {
namespace {

using Testing::RunUntilIdle;
using Testing::Spawn;

// The id is noted only if the wait ends normally; a cancelled wait throws at co_await, so order
// lists just the waiters that the signal woke.
boost::asio::awaitable<void> waitAndNoteAsync(AsyncSignal signal, std::vector<int>& order, int id) {
    co_await signal.WaitAsync();
    order.push_back(id);
}

TEST(AsyncSignalTest, FireWakesWaitersBeforeAndAfterOnTheirExecutorNotTheFiringThread) {
    boost::asio::io_context io;
    AsyncSignal signal;
    std::vector<int> order;
    auto first = Spawn(io, waitAndNoteAsync(signal, order, 1));
    auto second = Spawn(io, waitAndNoteAsync(signal, order, 2));
    // Both waiters must be parked before Fire, otherwise they would only test the case of a signal
    // that has already fired.
    RunUntilIdle(io);
    EXPECT_FALSE(first->Done);
    EXPECT_FALSE(second->Done);

    signal.Fire();
    // Woken by posting: nothing resumed inside Fire.
    EXPECT_TRUE(order.empty());
    RunUntilIdle(io);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // After it fired, a wait completes at once; a second Fire changes nothing.
    signal.Fire();
    auto late = Spawn(io, waitAndNoteAsync(signal, order, 3));
    RunUntilIdle(io);
    EXPECT_TRUE(late->Done);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncSignalTest, AsioCancellationEndsOnlyThatWaiterAndTheLoserOfARace) {
    boost::asio::io_context io;
    AsyncSignal signal;
    std::vector<int> order;

    // A waiter cancelled through its Asio cancellation slot ends with operation_aborted and leaves
    // the signal; another waiter keeps waiting.
    boost::asio::cancellation_signal cut;
    std::exception_ptr cutError;
    bool cutDone = false;
    boost::asio::co_spawn(io, waitAndNoteAsync(signal, order, 1),
                          boost::asio::bind_cancellation_slot(cut.slot(), [&](std::exception_ptr error) {
                              // A coroutine that ends normally passes a null error, the same value
                              // cutError starts with, so this flag is needed to tell "finished"
                              // from "still waiting".
                              cutDone = true;
                              cutError = error;
                          }));
    auto other = Spawn(io, waitAndNoteAsync(signal, order, 2));
    RunUntilIdle(io);
    cut.emit(boost::asio::cancellation_type::terminal);
    RunUntilIdle(io);
    ASSERT_TRUE(cutDone);
    EXPECT_TRUE(IsCancelled(cutError));
    EXPECT_FALSE(other->Done);

    // `a || b` over two signals (the command line's "server ended or Ctrl+C"): the first to fire
    // wins and the other wait is cancelled, so the race ends.
    using namespace boost::asio::experimental::awaitable_operators;
    AsyncSignal ctrlC;
    // The signals are parameters rather than captures, so they live in the coroutine's own frame
    // for as long as it is suspended.
    auto race = [](AsyncSignal a, AsyncSignal b) -> boost::asio::awaitable<std::size_t> {
        const auto winner = co_await (a.WaitAsync() || b.WaitAsync());
        co_return winner.index();
    };
    auto raced = Spawn(io, race(signal, ctrlC));
    RunUntilIdle(io);
    EXPECT_FALSE(raced->Done);
    ctrlC.Fire();
    RunUntilIdle(io);
    ASSERT_TRUE(raced->Done);
    // The index is the position in a || b: signal is 0 and has not fired yet, ctrlC is 1.
    EXPECT_EQ(raced->Value, 1u);

    signal.Fire();
    RunUntilIdle(io);
    EXPECT_TRUE(other->Done);
    // Waiter 1 was cancelled before it could note its id, and the race never writes to order, so
    // only 2 appears.
    EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST(AsyncSignalTest, SubscribersRunOnceAndADisposedOneNever) {
    AsyncSignal signal;
    int kept = 0;
    int dropped = 0;
    // The subscription lasts as long as the returned handle, so keep has to stay in scope across
    // both Fire calls.
    auto keep = signal.Subscribe([&] { ++kept; });
    {
        auto drop = signal.Subscribe([&] { ++dropped; });
    }
    signal.Fire();
    signal.Fire();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto after = signal.Subscribe([&] { ++late; }); // already fired: runs at once
    EXPECT_EQ(late, 1);
}

TEST(AsyncSignalTest, AWaiterIsFreedWithItsIoContextAndALaterFireTouchesNothingOfIt) {
    AsyncSignal signal;
    auto held = std::make_shared<int>(7);
    // The unnamed shared_ptr parameter is still stored in the coroutine frame, which makes the use
    // count a probe for the frame's lifetime: 2 while it is parked (held plus the frame), 1 once
    // it is destroyed.
    auto wait = [](AsyncSignal s, std::shared_ptr<int>) -> boost::asio::awaitable<void> { co_await s.WaitAsync(); };
    {
        boost::asio::io_context io;
        Spawn(io, wait(signal, held));
        RunUntilIdle(io);
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1) << "the parked coroutine ended with its io_context";
    signal.Fire(); // the waiter is still listed; waking it must not reach the dead context
}

TEST(AsyncResultTest, FirstValueWinsAndEveryWaiterSeesIt) {
    boost::asio::io_context io;
    AsyncResult<std::string> result;
    auto read = [](AsyncResult<std::string> r) -> boost::asio::awaitable<std::string> {
        co_return co_await r.WaitAsync();
    };
    auto a = Spawn(io, read(result));
    auto b = Spawn(io, read(result));
    RunUntilIdle(io);
    EXPECT_FALSE(a->Done);

    EXPECT_TRUE(result.TrySet("answer"));
    // Both attempts come before the context runs again, so the waiters read the result after the
    // second one; had it overwritten the first, they would see "time-out".
    EXPECT_FALSE(result.TrySet("time-out"));
    RunUntilIdle(io);
    EXPECT_EQ(a->Value, "answer");
    EXPECT_EQ(b->Value, "answer");
    EXPECT_EQ(result.TryGet(), "answer");
}

TEST(AsyncResultTest, RacingSettersOnManyThreadsSetItOnce) {
    boost::asio::io_context io;
    AsyncResult<int> result;
    auto read = [](AsyncResult<int> r) -> boost::asio::awaitable<int> { co_return co_await r.WaitAsync(); };
    auto reader = Spawn(io, read(result));
    RunUntilIdle(io);

    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is copied because the loop changes it while threads are starting. The other
        // locals can be taken by reference since every thread is joined before they go out of
        // scope.
        threads.emplace_back([&, i] {
            if (result.TrySet(i)) {
                ++winners;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    RunUntilIdle(io);
    EXPECT_EQ(winners.load(), 1);
    ASSERT_TRUE(reader->Value);
    // Which thread wins is left open, anything from 0 to 7, so the reader's value is compared with
    // the stored one instead of a fixed number.
    EXPECT_EQ(reader->Value, result.TryGet());
}

TEST(CancelledTest, TheCancellationErrorIsAsiosOperationAborted) {
    EXPECT_TRUE(
        IsCancelled(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))));
    EXPECT_FALSE(IsCancelled(std::make_exception_ptr(std::runtime_error("other"))));
    // A null exception_ptr is what a completion handler gets on success, so it must not count as
    // cancelled.
    EXPECT_FALSE(IsCancelled(nullptr));
    EXPECT_THROW(ThrowCancelled(), boost::system::system_error);
}

} // namespace
} // namespace Tovra::Bridge::Async
