#include "Relay/RelayTunnelSocket.hpp"

#include "Net/WebSocketError.hpp"
#include "Relay/TunnelError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace Tovra::Bridge::Relay {

namespace asio = boost::asio;
using boost::system::error_code;

// The one-slot lock of writes and the close: a channel with room for one token. Taking the lock
// puts the token in (waiting, in arrival order, while it is taken); releasing takes it out, which
// lets the next waiter's token in.
class RelayTunnelSocket::SendLock {
public:
    explicit SendLock(const asio::any_io_executor& executor) : channel_(executor, 1) {}

    class Guard {
    public:
        explicit Guard(SendLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { Release(); }
        void Release() noexcept {
            if (lock_ != nullptr) {
                std::exchange(lock_, nullptr)->channel_.try_receive([](error_code) {});
            }
        }

    private:
        SendLock* lock_;
    };

    // The lock, or the error that ended the wait (the caller's cancellation, the socket's end).
    asio::awaitable<std::expected<Guard, error_code>> AcquireAsync() {
        auto [ec] = co_await channel_.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(ec);
        }
        co_return Guard(this);
    }

private:
    asio::experimental::concurrent_channel<void(error_code)> channel_;
};

RelayTunnelSocket::RelayTunnelSocket(Net::WebSocket relay, TunnelSession session)
    : relay_(std::move(relay)), session_(std::move(session)),
      sendLock_(std::make_unique<SendLock>(relay_.GetExecutor())) {}

RelayTunnelSocket::~RelayTunnelSocket() {
    {
        std::lock_guard lock(mutex_);
        if (!(closeSent_ && closeReceived_)) {
            aborted_ = true;
        }
    }
    relay_.Abort();
    session_.Dispose();
}

error_code RelayTunnelSocket::Lose(error_code cause) {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    relay_.Abort();
    // A caller's cancellation passes on as such; everything else is the lost connection.
    return cause == asio::error::operation_aborted ? cause : error_code(TunnelError::ConnectionLost);
}

error_code RelayTunnelSocket::RefusalLocked() const {
    if (aborted_) {
        return Net::WebSocketError::Aborted;
    }
    if (closeSent_ || closeReceived_) {
        return Net::WebSocketError::Closed;
    }
    return {};
}

asio::awaitable<Net::WebSocketReadResult> RelayTunnelSocket::ReadMessageAsync(std::size_t maxMessageBytes) {
    {
        std::lock_guard lock(mutex_);
        if (aborted_) {
            co_return Net::WebSocketEnded{Net::WebSocketError::Aborted};
        }
        if (closeReceived_) {
            co_return Net::WebSocketEnded{Net::WebSocketError::Closed};
        }
    }
    relay_.SetMaxMessageSize(RelayFrameLimit);
    for (;;) {
        auto read = co_await relay_.ReadMessageAsync();
        if (auto* close = std::get_if<Net::WebSocketCloseReceived>(&read)) {
            {
                std::lock_guard lock(mutex_);
                relayClose_ = RelayCloseInfo{close->Code.value_or(0), close->Reason};
            }
            co_return Net::WebSocketEnded{Lose({})};
        }
        if (auto* ended = std::get_if<Net::WebSocketEnded>(&read)) {
            co_return Net::WebSocketEnded{Lose(ended->Error)};
        }
        auto* message = std::get_if<Net::WebSocketMessage>(&read);
        if (message == nullptr || message->Type != Net::WebSocketMessageType::Binary) {
            // A text frame, a frame over the limit or a framing violation of the relay.
            co_return Net::WebSocketEnded{Lose({})};
        }

        auto delivery = session_.Open(message->Payload);
        switch (delivery.Kind) {
        case TunnelDeliveryKind::Partial:
            continue;
        case TunnelDeliveryKind::Text:
            if (delivery.Text.size() > maxMessageBytes) {
                co_return Net::WebSocketTooBig{Net::WebSocketMessageType::Text};
            }
            co_return Net::WebSocketMessage{Net::WebSocketMessageType::Text, std::move(delivery.Text)};
        case TunnelDeliveryKind::Close: {
            bool bothClosed = false;
            {
                std::lock_guard lock(mutex_);
                closeStatus_ = delivery.CloseCode;
                closeDescription_ = delivery.CloseReason;
                closeReceived_ = true;
                bothClosed = closeSent_;
            }
            if (bothClosed) {
                co_await CloseRelayStreamAsync();
            }
            co_return Net::WebSocketCloseReceived{static_cast<std::uint16_t>(delivery.CloseCode),
                                                  std::move(delivery.CloseReason)};
        }
        case TunnelDeliveryKind::Failed:
            co_return Net::WebSocketEnded{Lose({})};
        }
    }
}

asio::awaitable<error_code> RelayTunnelSocket::WriteTextAsync(std::string text) {
    auto acquired = co_await sendLock_->AcquireAsync();
    if (!acquired) {
        co_return acquired.error();
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto refusal = RefusalLocked()) {
            co_return refusal;
        }
    }
    auto records = session_.SealText(text);
    for (auto& record : records) {
        if (const auto ec = co_await relay_.WriteBinaryAsync(std::move(record))) {
            co_return Lose(ec);
        }
    }
    co_return error_code{};
}

asio::awaitable<error_code> RelayTunnelSocket::CloseOutputAsync(std::uint16_t code) {
    auto acquired = co_await sendLock_->AcquireAsync();
    if (!acquired) {
        co_return acquired.error();
    }
    {
        std::lock_guard lock(mutex_);
        if (closeSent_) {
            co_return error_code{};
        }
        if (aborted_) {
            co_return Net::WebSocketError::Aborted;
        }
    }
    auto record = session_.SealClose(code, "");
    if (const auto ec = co_await relay_.WriteBinaryAsync(std::move(record))) {
        co_return Lose(ec);
    }
    // Marked before the lock is given back, so that no writer waiting for it can put a text record
    // behind the close record.
    bool bothClosed = false;
    {
        std::lock_guard lock(mutex_);
        closeSent_ = true;
        bothClosed = closeReceived_;
    }
    acquired->Release();
    if (bothClosed) {
        co_await CloseRelayStreamAsync();
    }
    co_return error_code{};
}

asio::awaitable<void> RelayTunnelSocket::CloseRelayStreamAsync() {
    if (relayCloseStarted_.exchange(true)) {
        co_return;
    }
    // A normal close, then the relay's answer (whatever else still arrives is dropped); the
    // connection is torn down either way once the answer came or the stream failed.
    if (!co_await relay_.CloseOutputAsync(1000)) {
        for (;;) {
            const auto read = co_await relay_.ReadMessageAsync();
            if (!std::holds_alternative<Net::WebSocketMessage>(read) &&
                !std::holds_alternative<Net::WebSocketTooBig>(read)) {
                break;
            }
        }
    }
    relay_.Abort();
}

void RelayTunnelSocket::Abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    relay_.Abort();
}

Net::WebSocketState RelayTunnelSocket::State() const {
    std::lock_guard lock(mutex_);
    if (aborted_) {
        return Net::WebSocketState::Aborted;
    }
    if (closeSent_ && closeReceived_) {
        return Net::WebSocketState::Closed;
    }
    if (closeReceived_) {
        return Net::WebSocketState::CloseReceived;
    }
    if (closeSent_) {
        return Net::WebSocketState::CloseSent;
    }
    return Net::WebSocketState::Open;
}

asio::any_io_executor RelayTunnelSocket::GetExecutor() const { return relay_.GetExecutor(); }

std::optional<int> RelayTunnelSocket::CloseStatus() const {
    std::lock_guard lock(mutex_);
    return closeStatus_;
}

std::string RelayTunnelSocket::CloseStatusDescription() const {
    std::lock_guard lock(mutex_);
    return closeDescription_;
}

std::optional<RelayCloseInfo> RelayTunnelSocket::RelayClose() const {
    std::lock_guard lock(mutex_);
    return relayClose_;
}

boost::asio::awaitable<void> RelayTunnelSocket::KeepAliveAsync(std::chrono::steady_clock::duration interval,
                                                               std::chrono::steady_clock::duration pongTimeout) {
    co_await relay_.KeepAliveAsync(interval, pongTimeout);
}

} // namespace Tovra::Bridge::Relay
