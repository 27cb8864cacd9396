/*
 * Checks that a page, identified by browser id and page id together, is lent to one holder at a
 * time and passes to waiters in order of arrival. The fixture pairs a manual clock with an
 * io_context that is pumped by hand, so time passes and coroutines resume where a test says so. A
 * test enters callers, then releases, cancels or advances the clock, lets the executor run idle
 * and looks at how each call ended.
 */
#include "Commands/PageQueue.hpp"

#include "Platform/ManualClock.hpp"
#include "Async/Cancelled.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace Tovra::Bridge::Commands {
namespace {

using namespace std::chrono_literals;
using Testing::RunUntilIdle;
using Testing::Spawn;
using Testing::Spawned;
using Entered = std::shared_ptr<Spawned<std::optional<PageQueue::Lease>>>;

class PageQueueTest : public ::testing::Test {
protected:
    Entered Enter(std::string browser, std::string page, std::chrono::nanoseconds deadlineIn = 45s,
                  std::chrono::nanoseconds timeout = 15s) {
        // The deadline is absolute and fixed from the clock at this call, so a later Advance uses
        // it up.
        auto entered =
            Spawn(io, queue->EnterAsync(std::move(browser), std::move(page), clock->Now() + deadlineIn, timeout));
        RunUntilIdle(io);
        return entered;
    }
    // A caller still in line fails both this and Refused; tests look at Done to tell waiting from
    // refusal.
    static bool Granted(const Entered& entered) {
        return entered->Done && entered->Value && entered->Value->has_value();
    }
    static bool Refused(const Entered& entered) {
        return entered->Done && entered->Value && !entered->Value->has_value();
    }
    // Destroys the lease but pumps nothing, so a waiter's result shows after the next
    // RunUntilIdle. The call must have completed with a value, because Value is dereferenced
    // unchecked.
    static void Release(const Entered& entered) { entered->Value->reset(); }
    void Advance(std::chrono::nanoseconds by) {
        clock->Advance(by);
        RunUntilIdle(io);
    }

    // Declared first so that it is destroyed last, after the queue and the clock.
    boost::asio::io_context io;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<PageQueue> queue = std::make_shared<PageQueue>(clock);
};

TEST_F(PageQueueTest, CommandsForOnePageTakeTurnsFirstComeFirstServed) {
    auto a = Enter("b1", "p1");
    auto b = Enter("b1", "p1");
    auto c = Enter("b1", "p1");
    EXPECT_TRUE(Granted(a));
    EXPECT_FALSE(b->Done);
    EXPECT_FALSE(c->Done);

    Release(a);
    RunUntilIdle(io);
    EXPECT_TRUE(Granted(b));
    EXPECT_FALSE(c->Done);
    Release(b);
    RunUntilIdle(io);
    EXPECT_TRUE(Granted(c));
    Release(c);
    EXPECT_EQ(queue->BusyPages(), 0u);
}

TEST_F(PageQueueTest, OtherPagesAndTheSamePageIdInAnotherBrowserNeverWait) {
    auto a = Enter("b1", "p1");
    EXPECT_TRUE(Granted(Enter("b1", "p2")));
    EXPECT_TRUE(Granted(Enter("b2", "p1")));
    EXPECT_TRUE(Granted(a));
}

TEST_F(PageQueueTest, AWaiterGivesUpWhenItCouldNoLongerFinishInTime) {
    auto a = Enter("b1", "p1");
    // 45 s deadline, 15 s time-out: at most 30 s of waiting.
    auto b = Enter("b1", "p1", 45s, 15s);
    Advance(30s - 1ns);
    EXPECT_FALSE(b->Done);
    Advance(1ns);
    EXPECT_TRUE(Refused(b));

    // Less than one time-out left: refused at once, even for a free page.
    EXPECT_TRUE(Refused(Enter("b9", "p9", 15s - 1ns, 15s)));
    // Exactly one time-out left is enough to take a free page, while the waiter above was refused
    // on reaching that same point.
    EXPECT_TRUE(Granted(Enter("b9", "p9", 15s, 15s)));
}

TEST_F(PageQueueTest, ReleaseDropsAWaiterThatCanNoLongerFinishAndGrantsTheNextInTheSameStep) {
    auto a = Enter("b1", "p1", 300s, 15s);
    auto late = Enter("b1", "p1", 40s, 20s); // must get its turn by 20 s
    auto next = Enter("b1", "p1", 300s, 15s);
    // The lease is released when the clock already reads 25 s, before the late waiter's own
    // timer (due at 20 s) has had its turn.
    clock->WakeAt(clock->Now() + 1s, [&] { Release(a); });
    // At 25 s the late waiter has 15 s left of its 40 but needs 20, so it is passed over; the next
    // one has 275 s left and needs 15.
    Advance(25s);
    EXPECT_TRUE(Refused(late));
    EXPECT_TRUE(Granted(next));
}

TEST_F(PageQueueTest, ACancelledWaiterLeavesTheLineAndNeverGetsTheTurn) {
    auto a = Enter("b1", "p1");
    auto b = Enter("b1", "p1");
    auto c = Enter("b1", "p1");
    b->Cancel();
    RunUntilIdle(io);
    ASSERT_TRUE(b->Done);
    EXPECT_TRUE(Async::IsCancelled(b->Error));
    // The first caller still holds the page, so a waiter leaving the line must not move anyone
    // into the turn.
    EXPECT_FALSE(c->Done);

    Release(a);
    RunUntilIdle(io);
    EXPECT_TRUE(Granted(c));
}

TEST_F(PageQueueTest, AWaiterCancelledAsItIsHandedTheTurnPassesItOn) {
    auto a = Enter("b1", "p1");
    auto b = Enter("b1", "p1");
    auto c = Enter("b1", "p1");
    b->Cancel(); // reaches b on its executor, after the turn below was handed to it
    // There must be no RunUntilIdle between Cancel and Release: it would take b out of the line
    // first and repeat the previous case.
    Release(a);
    RunUntilIdle(io);
    ASSERT_TRUE(b->Done);
    EXPECT_TRUE(Async::IsCancelled(b->Error));
    EXPECT_TRUE(Granted(c));
}

TEST_F(PageQueueTest, DisposingALeaseTwiceReleasesThePageOnce) {
    auto a = Enter("b1", "p1");
    auto b = Enter("b1", "p1");
    auto c = Enter("b1", "p1");
    (*a->Value)->Dispose();
    (*a->Value)->Dispose();
    RunUntilIdle(io);
    EXPECT_TRUE(Granted(b));
    a->Value->reset(); // destroying a disposed lease does nothing either
    RunUntilIdle(io);
    // If either repeated release counted, b's turn would be ended for it and c would enter while b
    // still holds the page.
    EXPECT_FALSE(c->Done);
    Release(b);
    RunUntilIdle(io);
    EXPECT_TRUE(Granted(c));
}

TEST_F(PageQueueTest, BrokenCallingRulesThrow) {
    // Bad arguments surface as the coroutine's stored exception, not from Enter itself, hence the
    // rethrow to check the type.
    EXPECT_THROW(std::rethrow_exception(Enter("", "p1")->Error), std::invalid_argument);
    EXPECT_THROW(std::rethrow_exception(Enter("b1", "")->Error), std::invalid_argument);
    EXPECT_THROW(std::rethrow_exception(Enter("b1", "p1", 45s, 0s)->Error), std::out_of_range);
    EXPECT_EQ(queue->BusyPages(), 0u);
}

} // namespace
} // namespace Tovra::Bridge::Commands
