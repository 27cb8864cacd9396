#include "Hosting/AsyncWaiter.hpp"

#include <boost/asio/post.hpp>

namespace Tovra::Bridge::Hosting {

void AsyncWaiter::Complete(boost::system::error_code error) {
    if (completed_.exchange(true)) {
        return;
    }
    error_ = error;
    // The timer is touched only on its executor; the wait began before the waiter was linked, so
    // the cancel always finds it pending.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

} // namespace Tovra::Bridge::Hosting
