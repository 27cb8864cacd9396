#pragma once

// Helpers for tests of coroutine code on a single-threaded io_context and a manual clock: spawn a
// coroutine and keep what it ends with, and run the context until nothing is left to run. Time
// only moves when a test advances the clock, so nothing here sleeps.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace Tovra::Bridge::Testing {

// Cancels a spawned coroutine the Asio way (terminal cancellation through its slot), as the MCP
// request's coroutine is cancelled when its client goes away. Call it on the context's thread,
// once the coroutine has started (a signal emitted before that reaches nobody).
struct Cancellable {
    std::shared_ptr<boost::asio::cancellation_signal> Signal = std::make_shared<boost::asio::cancellation_signal>();
    void Cancel() const { Signal->emit(boost::asio::cancellation_type::terminal); }
};

// What a spawned coroutine ended with, once Done.
template <class T>
struct Spawned : Cancellable {
    bool Done = false;
    std::optional<T> Value;
    std::exception_ptr Error;
};

template <>
struct Spawned<void> : Cancellable {
    bool Done = false;
    std::exception_ptr Error;
};

template <class T>
boost::asio::awaitable<void> KeepOutcomeAsync(boost::asio::awaitable<T> inner, std::shared_ptr<Spawned<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
        } else {
            out->Value.emplace(co_await std::move(inner));
        }
    } catch (...) {
        out->Error = std::current_exception();
    }
    out->Done = true;
}

// Starts `work` on `io`; it runs when the context runs.
template <class T>
std::shared_ptr<Spawned<T>> Spawn(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto result = std::make_shared<Spawned<T>>();
    boost::asio::co_spawn(io, KeepOutcomeAsync(std::move(work), result),
                          boost::asio::bind_cancellation_slot(result->Signal->slot(), [](std::exception_ptr) {}));
    return result;
}

// Runs every handler that is ready, and what they make ready, until the context is idle. (A
// spawned coroutine counts as work until it ends, so io_context::run would wait for it.)
inline void RunUntilIdle(boost::asio::io_context& io) {
    io.restart();
    while (io.poll() != 0) {}
}

// Runs `work` on a context of its own until it ends, on real time and real I/O, and gives back
// its value or rethrows its failure.
template <class T>
T RunToEnd(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto outcome = Spawn(io, std::move(work));
    io.run();
    if (outcome->Error) std::rethrow_exception(outcome->Error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->Value);
}

} // namespace Tovra::Bridge::Testing
