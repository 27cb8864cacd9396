#pragma once

#include <boost/asio/cancellation_state.hpp>

#include <exception>

namespace Tovra::Bridge::Async {

// Cancellation is Asio's own: a coroutine is cancelled through its cancellation slot (the MCP
// request's when the client goes away, the loser of `a || b`, a session that ends), and every
// operation it awaits then ends with operation_aborted. These name that error in one place.

// Throws boost::system::system_error with asio::error::operation_aborted, the error Asio gives a
// cancelled operation, so one catch handles both.
[[noreturn]] void ThrowCancelled();

// Whether `error` is the cancellation error.
bool IsCancelled(const std::exception_ptr& error) noexcept;

// Throws the cancellation error when `state` says that its coroutine has been cancelled. Called as
// ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state): the state is read in the
// caller's own coroutine, with no coroutine of its own to allocate.
void ThrowIfCancelled(const boost::asio::cancellation_state& state);

} // namespace Tovra::Bridge::Async
