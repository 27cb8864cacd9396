/*
 * Queues coroutine batches on a send chain and records their steps in events, to show that they
 * run strictly in order, that an exception in one leaves the next unaffected, and that a drained
 * chain can be used again.
 */
#include "Async/AsyncSendChain.hpp"
#include "Async/AsyncSignal.hpp"
#include "support/AsyncTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Async {
namespace {

using Testing::RunUntilIdle;

TEST(AsyncSendChainTest, BatchesRunOneAfterAnotherAndAFailedOneDoesNotStopTheChain) {
    boost::asio::io_context io;
    AsyncSendChain chain;
    AsyncSignal gate;
    std::vector<std::string> events;

    chain.Enqueue(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
        events.push_back("A begins");
        // A parks here until the gate fires, so any overlap would show as B or C in events before
        // "A ends".
        co_await gate.WaitAsync();
        events.push_back("A ends");
    });
    chain.Enqueue(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
        events.push_back("B fails");
        throw std::runtime_error("send refused");
        // Never reached, but it makes the lambda a coroutine: the exception is raised when the
        // batch is awaited, not while the lambda is being called.
        co_return;
    });
    chain.Enqueue(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
        events.push_back("C");
        co_return;
    });
    EXPECT_TRUE(events.empty()) << "nothing runs on the appending thread";
    EXPECT_EQ(chain.Pending(), 3u);

    RunUntilIdle(io);
    EXPECT_EQ(events, (std::vector<std::string>{"A begins"}));

    gate.Fire();
    RunUntilIdle(io);
    EXPECT_EQ(events, (std::vector<std::string>{"A begins", "A ends", "B fails", "C"}));
    EXPECT_EQ(chain.Pending(), 0u);

    // An idle chain starts again for the next batch.
    chain.Enqueue(io.get_executor(), [&]() -> boost::asio::awaitable<void> {
        events.push_back("D");
        co_return;
    });
    RunUntilIdle(io);
    EXPECT_EQ(events.back(), "D");
}

} // namespace
} // namespace Tovra::Bridge::Async
