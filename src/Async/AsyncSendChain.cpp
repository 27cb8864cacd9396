/*
 * Runs queued batches one at a time, with a single runner coroutine that exists only while there
 * is work. Enqueue starts it when the chain is idle, and the runner shares ownership of the state,
 * so it can outlive the chain object.
 */
#include "Async/AsyncSendChain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace Tovra::Bridge::Async {

struct AsyncSendChain::State {
    mutable std::mutex Mutex;
    std::deque<Batch> Batches;
    bool Running = false;
};

AsyncSendChain::AsyncSendChain() : state_(std::make_shared<State>()) {}

void AsyncSendChain::Enqueue(const boost::asio::any_io_executor& executor, Batch batch) {
    bool start = false;
    {
        std::lock_guard lock(state_->Mutex);
        state_->Batches.push_back(std::move(batch));
        if (!state_->Running) {
            state_->Running = start = true;
        }
    }
    if (start) {
        // Posted, so that the first batch never begins on this thread.
        boost::asio::post(executor, [executor, state = state_] {
            boost::asio::co_spawn(executor, RunAsync(state), boost::asio::detached);
        });
    }
}

std::size_t AsyncSendChain::Pending() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Batches.size();
}

boost::asio::awaitable<void> AsyncSendChain::RunAsync(std::shared_ptr<State> state) {
    for (;;) {
        Batch batch;
        {
            std::lock_guard lock(state->Mutex);
            if (state->Batches.empty()) {
                // Cleared under the lock that saw the queue empty, so a concurrent Enqueue either
                // gets its batch seen here or starts a new runner.
                state->Running = false;
                co_return;
            }
            // Copied, not popped, so Pending still counts the running batch: with three queued it
            // stays 3 until the first ends, then 2.
            batch = state->Batches.front();
        }
        try {
            co_await batch();
        } catch (...) {
            // A batch settles its own failures; the chain only keeps the order.
        }
        std::lock_guard lock(state->Mutex);
        state->Batches.pop_front();
    }
}

} // namespace Tovra::Bridge::Async
