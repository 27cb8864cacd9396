#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <utility>

#include "Hosting/CancellationToken.hpp"

namespace Tovra::Bridge::Hosting {

// One coroutine parked on an async primitive (signal, lock). It is woken exactly once by whoever
// takes it off the primitive's list, always on the coroutine's own executor: a waiter never resumes
// on the waker's stack, so never inside the waker's lock.
//
// The coroutine is parked on an Asio timer of its own executor that never expires by itself;
// waking cancels the timer. So the pending wait belongs to the io_context like any other
// operation: an io_context destroyed while coroutines are parked destroys them and frees what
// they hold, instead of leaking a cycle of primitive -> waiter -> coroutine -> primitive.
class AsyncWaiter : public std::enable_shared_from_this<AsyncWaiter> {
public:
    using List = std::list<std::shared_ptr<AsyncWaiter>>;

    explicit AsyncWaiter(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Resumes the waiter: success for an empty `error`, else the coroutine sees the error thrown.
    // Only the first call does anything. Callable from any thread.
    void Complete(boost::system::error_code error = {});

    // Book-keeping for the owning primitive, guarded by the primitive's lock.
    List::iterator Position;
    bool Linked = false;
    CancellationToken::Registration Cancellation;

    // Parks the calling coroutine: `park(std::shared_ptr<AsyncWaiter>)` runs at once, after the
    // wait has begun, and must link the waiter into its primitive or complete it. An error
    // completion throws boost::system::system_error (the cancellation error for operation_aborted).
    template <class Park>
    static boost::asio::awaitable<void> Suspend(Park park) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
            [park = std::move(park)](auto handler) mutable {
                const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                auto waiter = std::make_shared<AsyncWaiter>(executor);
                waiter->timer_.async_wait(
                    [waiter, handler = std::move(handler)](const boost::system::error_code&) mutable {
                        const auto error = waiter->error_;
                        std::move(handler)(error);
                    });
                park(std::move(waiter));
            },
            boost::asio::use_awaitable);
    }

private:
    boost::asio::steady_timer timer_;
    std::atomic<bool> completed_{false};
    // Written before the wake-up is posted, read after it ran: ordered by the executor's queue.
    boost::system::error_code error_;
};

} // namespace Tovra::Bridge::Hosting
