#pragma once

// For tests against a daemon on real sockets and threads, where no manual clock can tell when a
// peer is done.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tovra::Bridge::Testing {

// Polls until `done` holds; a bound for a broken daemon, never an assertion on timing. A step that
// waits for a real browser to start passes a longer bound: on busy cores that alone can take seconds.
inline void waitUntil(const std::function<bool()>& done, const std::string& what,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto bound = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) {
            throw std::runtime_error("timed out waiting for " + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How long a test waits for a future before it calls the code under test hung: a guard against a
// hang, never a measurement.
inline constexpr std::chrono::seconds FutureHangGuard{60};

// The future's value, or an exception when it is not ready within FutureHangGuard.
template <class T>
T waitFor(std::future<T>& future) {
    if (future.wait_for(FutureHangGuard) != std::future_status::ready) {
        throw std::runtime_error("nothing happened within the hang guard");
    }
    return future.get();
}

// Runs `read` on `executor` and gives back what it returns: for state that only its own executor
// may touch (an extension session's), looked at from the test's thread.
template <class F>
auto readOn(const boost::asio::any_io_executor& executor, F read) -> decltype(read()) {
    auto result = std::make_shared<std::promise<decltype(read())>>();
    auto future = result->get_future();
    boost::asio::post(executor, [result, read = std::move(read)]() mutable { result->set_value(read()); });
    return waitFor(future);
}

} // namespace Tovra::Bridge::Testing
