#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace Tovra::Bridge::Async {

// A one-shot signal: set() once from any thread, and every coroutine that waits
// for it, before or after, resumes. Waiting honours the waiter's cancellation.
class AsyncEvent {
public:
    explicit AsyncEvent(boost::asio::any_io_executor executor);
    ~AsyncEvent();
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    void set();
    [[nodiscard]] bool isSet() const;

    // Completes once the event is set; throws boost::system::system_error
    // (operation_aborted) when the waiting coroutine is cancelled first.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Tovra::Bridge::Async
