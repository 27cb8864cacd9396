#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace Tovra::Bridge::Async {

// The daemon's event loop: one io_context that one thread of its own runs for the loop's lifetime.
// Every socket, timer and call runs on it, so a tool call stays on one thread from the HTTP request
// to the extension frame and back, and a handler posted from that thread goes to a queue of its own
// without waking anyone. The daemon and the test daemon both run on it.
class EventLoop {
public:
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    // Stops the loop and waits for its thread.
    ~EventLoop();

    boost::asio::io_context& Context() noexcept { return context_; }

    // Ends the loop at once (handlers not yet run are dropped, as the process is ending) and waits
    // for its thread. Must not be called from the loop's own thread; a second call does nothing.
    void Stop();

private:
    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

} // namespace Tovra::Bridge::Async
