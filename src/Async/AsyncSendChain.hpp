#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace Tovra::Bridge::Async {

// The send batches of one connection, run strictly one after another: a batch starts when every
// batch appended before it has finished, whatever its result (a failing batch is dropped, the
// next one still runs). Nothing runs on the thread that appends, so a caller may append while it
// holds its own lock. Chains of different connections run in parallel.
class AsyncSendChain {
public:
    using Batch = std::function<boost::asio::awaitable<void>()>;

    AsyncSendChain();

    // Appends `batch`. When the chain is idle, a runner starts on `executor` and runs the batches
    // in order until the chain is empty again.
    void Enqueue(const boost::asio::any_io_executor& executor, Batch batch);

    // Batches appended and not yet finished (including the one running).
    [[nodiscard]] std::size_t Pending() const;

private:
    struct State;
    static boost::asio::awaitable<void> RunAsync(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
