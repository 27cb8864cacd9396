#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "Async/CancellationToken.hpp"

namespace Tovra::Bridge::Mcp {

// Turns the cancellation of the awaiting coroutine (the MCP request's: client gone, server
// stopping) into a CancellationToken for the work it awaits. The command road needs the token,
// not Asio's cancellation of the frame: the command book must see the request end so that it can
// cancel a sent command at the browser and drop it from its book.
class CallCancellation {
public:
    // Runs `work(token)` on the caller's executor as its own coroutine and waits for its end; the
    // caller's cancellation signal cancels the token. T must be default-constructible.
    template <class T>
    static boost::asio::awaitable<T> RunAsync(std::function<boost::asio::awaitable<T>(Async::CancellationToken)> work) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto source = std::make_shared<Async::CancellationToken::Source>();
        auto initiation = [executor, source, work = std::move(work)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([source](boost::asio::cancellation_type) { source->Cancel(); });
            }
            auto running = work(source->Token());
            boost::asio::co_spawn(executor, std::move(running),
                                  [handler = std::move(handler), slot](std::exception_ptr error, T value) mutable {
                                      if (slot.is_connected()) {
                                          slot.clear();
                                      }
                                      std::move(handler)(std::move(error), std::move(value));
                                  });
        };
        auto pending = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
            std::move(initiation), boost::asio::use_awaitable);
        co_return co_await std::move(pending);
    }
};

} // namespace Tovra::Bridge::Mcp
