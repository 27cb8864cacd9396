#include "Hosting/AsyncWaiter.hpp"

#include <boost/asio/post.hpp>

namespace Tovra::Bridge::Hosting {

void AsyncWaiter::Complete(boost::system::error_code error) {
    if (!handler_) {
        return;
    }
    Handler handler = std::move(*handler_);
    handler_.reset();
    boost::asio::post(executor_, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

} // namespace Tovra::Bridge::Hosting
