#include "Async/AsyncWaiter.hpp"

#include <boost/asio/post.hpp>

namespace Tovra::Bridge::Async {

bool AsyncWaiter::Complete(boost::system::error_code error) {
    std::lock_guard lock(mutex_);
    if (completed_) {
        return false;
    }
    completed_ = true;
    error_ = error;
    if (gone_) {
        return false; // its io_context has ended; nobody is left to wake
    }
    // Posted under the lock: the wait cannot be declared gone (its io_context cannot finish
    // shutting down) in the middle. The timer is touched only on its executor, and the wait began
    // before the waiter was linked, so the cancel always finds it pending.
    boost::asio::post(executor_, [timer = timer_] {
        if (const auto alive = timer.lock()) {
            alive->cancel();
        }
    });
    return true;
}

void AsyncWaiter::Gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    // Let go of the executor while its context still exists.
    executor_ = boost::asio::any_io_executor();
}

boost::system::error_code AsyncWaiter::Parked::Error() const {
    std::lock_guard lock(waiter_->mutex_);
    return waiter_->error_;
}

} // namespace Tovra::Bridge::Async
