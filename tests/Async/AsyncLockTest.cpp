/*
 * Checks that a lock hands its slot to waiters in arrival order and passes over those cancelled or
 * destroyed. Each coroutine works on its own AsyncLock copy, which shares the slot with the test's
 * copy, and parks its guard in held so that the test decides when the slot moves on. A woken
 * waiter advances only while its io_context runs.
 */
#include "Async/AsyncLock.hpp"
#include "Async/Cancelled.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace Tovra::Bridge::Async {
namespace {

using Testing::RunUntilIdle;
using Testing::Spawn;

// Takes the lock, notes the turn, and keeps the lock until `release` fires.
boost::asio::awaitable<void> takeTurnAsync(AsyncLock lock, std::vector<int>& turns, int id,
                                           std::vector<std::optional<AsyncLock::Guard>>& held) {
    auto guard = co_await lock.LockAsync();
    turns.push_back(id);
    // Moving the guard out keeps the slot taken after this coroutine ends, until the test releases
    // or resets the entry.
    held.emplace_back(std::move(guard));
}

TEST(AsyncLockTest, WaitersTakeTurnsFirstComeFirstServed) {
    boost::asio::io_context io;
    AsyncLock lock;
    std::vector<int> turns;
    std::vector<std::optional<AsyncLock::Guard>> held;
    held.reserve(8);

    auto first = lock.TryLock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(lock.TryLock());
    for (int id = 1; id <= 3; ++id) {
        Spawn(io, takeTurnAsync(lock, turns, id, held));
        // Running after each spawn puts the waiters in line as 1, 2, 3.
        RunUntilIdle(io);
    }
    EXPECT_TRUE(turns.empty());

    first.reset(); // releases: the first waiter is handed the slot
    EXPECT_TRUE(turns.empty()) << "handed over by posting, not inline";
    RunUntilIdle(io);
    EXPECT_EQ(turns, (std::vector<int>{1}));
    EXPECT_FALSE(lock.TryLock()) << "the slot went to the waiter, not back to free";

    held[0]->Release();
    held[0]->Release(); // a second release of the same guard does nothing
    RunUntilIdle(io);
    // Had the second Release counted, waiter 3 would have got in too, giving {1, 2, 3}.
    EXPECT_EQ(turns, (std::vector<int>{1, 2}));
    held[1].reset();
    RunUntilIdle(io);
    EXPECT_EQ(turns, (std::vector<int>{1, 2, 3}));
    held[2].reset();
    EXPECT_TRUE(lock.TryLock());
}

TEST(AsyncLockTest, ACancelledWaiterLeavesTheLineWithoutTheSlot) {
    boost::asio::io_context io;
    AsyncLock lock;
    std::vector<int> turns;
    std::vector<std::optional<AsyncLock::Guard>> held;
    held.reserve(8);

    auto first = lock.TryLock();
    auto cancelled = Spawn(io, takeTurnAsync(lock, turns, 1, held));
    auto next = Spawn(io, takeTurnAsync(lock, turns, 2, held));
    RunUntilIdle(io);

    cancelled->Cancel();
    RunUntilIdle(io);
    ASSERT_TRUE(cancelled->Done);
    EXPECT_TRUE(IsCancelled(cancelled->Error));

    // Waiter 1 stood ahead of 2; left in line, it could take the slot and 2 would stay parked.
    first.reset();
    RunUntilIdle(io);
    EXPECT_EQ(turns, (std::vector<int>{2}));
}

TEST(AsyncLockTest, AWaiterGoneWithItsIoContextPassesTheSlotOn) {
    AsyncLock lock;
    std::vector<int> turns;
    std::vector<std::optional<AsyncLock::Guard>> held;
    held.reserve(8);
    auto first = lock.TryLock();
    {
        boost::asio::io_context gone;
        Spawn(gone, takeTurnAsync(lock, turns, 1, held));
        RunUntilIdle(gone);
    }
    boost::asio::io_context io;
    Spawn(io, takeTurnAsync(lock, turns, 2, held));
    RunUntilIdle(io);

    // Waiter 1 queued first and went with its context, so the slot has to get past it to reach 2.
    first.reset();
    RunUntilIdle(io);
    EXPECT_EQ(turns, (std::vector<int>{2}));
}

} // namespace
} // namespace Tovra::Bridge::Async
