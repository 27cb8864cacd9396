#pragma once

#include "Async/Wakeup.hpp"
#include "Platform/Clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace Tovra::Bridge::Native {

// Runs `work` until `stop` completes first: its value, or nothing once `stop` has completed (the
// work is cancelled then). A failure of the work ends the wait at once and propagates; a plain
// `||` of the two would wait for `stop` then, since it waits for one side to succeed.
template <class T>
boost::asio::awaitable<std::optional<T>> UnlessAsync(boost::asio::awaitable<T> work,
                                                     boost::asio::awaitable<void> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A struct, not a variant: the operators would flatten a variant into theirs.
    struct Outcome {
        std::optional<T> Value;
        std::exception_ptr Error;
    };
    auto guarded = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<Outcome> {
        Outcome outcome;
        try {
            outcome.Value.emplace(co_await std::move(inner));
        } catch (...) {
            outcome.Error = std::current_exception();
        }
        co_return outcome;
    }(std::move(work));
    auto race = std::move(guarded) || std::move(stop);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::nullopt;
    auto& done = std::get<0>(outcome);
    if (done.Error) std::rethrow_exception(done.Error);
    co_return std::move(done.Value);
}

// Runs `work` against a time limit on the clock: its value, or nothing once the limit passed (the
// work is cancelled then).
template <class T>
boost::asio::awaitable<std::optional<T>> BeforeAsync(boost::asio::awaitable<T> work,
                                                     std::shared_ptr<const Platform::Clock> clock,
                                                     Platform::Clock::Duration limit) {
    auto delay = Async::Wakeup::ForAsync(std::move(clock), limit);
    auto bounded = UnlessAsync(std::move(work), std::move(delay));
    co_return co_await std::move(bounded);
}

} // namespace Tovra::Bridge::Native
