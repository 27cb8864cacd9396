#pragma once

// For tests against a daemon on real sockets and threads, where no manual clock can tell when a
// peer is done.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tovra::Bridge::Testing {

// Polls until `done` holds; a bound for a broken daemon, never an assertion on timing.
inline void waitUntil(const std::function<bool()>& done, const std::string& what) {
    using namespace std::chrono_literals;
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) {
            throw std::runtime_error("timed out waiting for " + what);
        }
        std::this_thread::sleep_for(2ms);
    }
}

} // namespace Tovra::Bridge::Testing
