#include "Async/AsyncEvent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace Tovra::Bridge::Async {

namespace asio = boost::asio;

// A closed channel completes every pending and every later receive at once,
// under the channel's own lock: that is exactly a sticky broadcast signal.
struct AsyncEvent::State {
    explicit State(asio::any_io_executor executor) : channel(std::move(executor)) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> set{false};
};

AsyncEvent::AsyncEvent(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

AsyncEvent::~AsyncEvent() = default;

void AsyncEvent::set() {
    if (!state_->set.exchange(true)) {
        state_->channel.close();
    }
}

bool AsyncEvent::isSet() const { return state_->set.load(); }

asio::awaitable<void> AsyncEvent::wait() {
    auto state = state_;
    if (state->set.load()) {
        co_return;
    }
    auto [ec] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!state->set.load()) {
        // Nobody sends on this channel, so anything but "closed" is a cancellation.
        (void)ec;
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

} // namespace Tovra::Bridge::Async
