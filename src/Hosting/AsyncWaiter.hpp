#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "Hosting/CancellationToken.hpp"

namespace Tovra::Bridge::Hosting {

// One coroutine parked on an async primitive (signal, lock). It is woken exactly once by whoever
// takes it off the primitive's list, always by posting to the coroutine's own executor: a waiter
// never resumes on the waker's stack, so never inside the waker's lock.
class AsyncWaiter {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using List = std::list<std::shared_ptr<AsyncWaiter>>;

    AsyncWaiter(boost::asio::any_io_executor executor, Handler handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {}

    // Resumes the waiter: success for an empty `error`, else the coroutine sees the error thrown.
    // Only the first call does anything.
    void Complete(boost::system::error_code error = {});

    // Book-keeping for the owning primitive, guarded by the primitive's lock.
    List::iterator Position;
    bool Linked = false;
    CancellationToken::Registration Cancellation;

    // Parks the calling coroutine: `park(std::shared_ptr<AsyncWaiter>)` runs at once and must
    // link the waiter into its primitive, or complete it. An error completion throws
    // boost::system::system_error (the cancellation error for operation_aborted).
    template <class Park>
    static boost::asio::awaitable<void> Suspend(Park park) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [park = std::move(park)](auto handler) mutable {
                boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                park(std::make_shared<AsyncWaiter>(std::move(executor), Handler(std::move(handler))));
            },
            boost::asio::use_awaitable);
    }

private:
    // The executor the coroutine runs on: where it is resumed.
    boost::asio::any_io_executor executor_;
    std::optional<Handler> handler_;
};

} // namespace Tovra::Bridge::Hosting
