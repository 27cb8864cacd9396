/*
 * Carries text messages and one close in each direction as sealed records over a relay WebSocket.
 * A write checks that output is still accepted, seals, and queues the records; the writer
 * coroutine hands them on one by one, so a write returns before its bytes leave and needs RunAsync
 * running. A read opens relay frames until a whole message, a close or a failure results. Reader
 * and writer share the close flags: whichever completes the second close also closes the relay
 * stream. A lost stream goes through one teardown that marks the socket aborted, drops the queue
 * and wakes the sleepers.
 */
#include "Relay/RelayTunnelSocket.hpp"

#include "Net/WebSocketError.hpp"
#include "Relay/TunnelError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace Tovra::Bridge::Relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

// The timers take their executor from relay_, so relay_ must stay declared before them. Set to the
// maximum time they do not expire in practice and serve as wake-up signals: cancelling one ends
// its pending wait.
RelayTunnelSocket::RelayTunnelSocket(Net::WebSocket relay, TunnelSession session, Settings settings)
    : relay_(std::move(relay)), session_(std::move(session)), settings_(settings),
      writerWake_(relay_.GetExecutor(), asio::steady_timer::time_point::max()),
      drainWake_(relay_.GetExecutor(), asio::steady_timer::time_point::max()) {}

RelayTunnelSocket::RelayTunnelSocket(Net::WebSocket relay, TunnelSession session)
    : RelayTunnelSocket(std::move(relay), std::move(session), Settings{}) {}

RelayTunnelSocket::~RelayTunnelSocket() {
    if (!(closeSent_ && closeReceived_)) aborted_ = true;
    relay_.Abort();
    session_.Dispose();
}

// Common teardown for failures, cancellation and Abort. aborted_ is set before the wake-ups
// because the sleepers check it when they resume. The result is what the caller reports: Lose({})
// gives ConnectionLost, while Lose(TunnelError::SendQueueFull) hands SendQueueFull back.
error_code RelayTunnelSocket::Lose(error_code cause) {
    aborted_ = true;
    relay_.Abort();
    queue_.clear();
    queuedBytes_ = 0;
    writingBytes_ = 0; // a write on its way ends with the stream
    WakeWriter();
    WakeDrainWaiter();
    closeDone_.Fire();
    // A caller's cancellation passes on as such, so does a peer dropped for falling behind;
    // everything else is the lost connection.
    if (cause == asio::error::operation_aborted || cause == TunnelError::SendQueueFull) return cause;
    return TunnelError::ConnectionLost;
}

error_code RelayTunnelSocket::Refusal() const {
    if (aborted_) return Net::WebSocketError::Aborted;
    if (closeQueued_ || closeSent_ || closeReceived_) return Net::WebSocketError::Closed;
    return {};
}

void RelayTunnelSocket::WakeWriter() { writerWake_.cancel(); }

void RelayTunnelSocket::WakeDrainWaiter() {
    if (drainWaiting_ && (aborted_ || UnsentBytes() <= drainTarget_)) drainWake_.cancel();
}

// Sleeps until the writer or a teardown wakes it, then measures again. With 900 bytes unsent and a
// target of 400, WakeDrainWaiter cancels the timer only once 400 or fewer remain. There is one
// target and one timer, so only one caller may wait at a time.
asio::awaitable<void> RelayTunnelSocket::WaitUnsentAtMostAsync(std::size_t bytes) {
    while (!aborted_ && UnsentBytes() > bytes) {
        drainTarget_ = bytes;
        drainWaiting_ = true;
        drainWake_.expires_at(asio::steady_timer::time_point::max());
        co_await drainWake_.async_wait(asio::as_tuple(asio::use_awaitable));
        drainWaiting_ = false;
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

asio::awaitable<Net::WebSocketReadResult> RelayTunnelSocket::ReadMessageAsync(std::size_t maxMessageBytes) {
    if (aborted_) co_return Net::WebSocketEnded{Net::WebSocketError::Aborted};
    if (closeReceived_) co_return Net::WebSocketEnded{Net::WebSocketError::Closed};
    relay_.SetMaxMessageSize(RelayFrameLimit);
    for (;;) {
        auto read = co_await relay_.ReadMessageAsync();
        // A close frame of the relay itself is not the peer's close, which comes as a tunnel
        // record. Whatever its code, it counts as a lost connection.
        if (auto* close = std::get_if<Net::WebSocketCloseReceived>(&read)) {
            relayClose_ = RelayCloseInfo{close->Code.value_or(0), close->Reason};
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
            // The caller's limit applies to the opened text, not to the relay frame: with a limit
            // of 1000, 1000 bytes pass and 1001 do not. The socket is not aborted, so a close can
            // still be sent.
            if (delivery.Text.size() > maxMessageBytes) {
                co_return Net::WebSocketTooBig{Net::WebSocketMessageType::Text};
            }
            co_return Net::WebSocketMessage{Net::WebSocketMessageType::Text, std::move(delivery.Text)};
        case TunnelDeliveryKind::Close:
            closeStatus_ = delivery.CloseCode;
            closeDescription_ = delivery.CloseReason;
            closeReceived_ = true;
            // The close record of ours is out already: this end closes the relay stream. (Otherwise
            // the writer does, once it has sent it.)
            if (closeSent_) co_await CloseRelayStreamAsync();
            co_return Net::WebSocketCloseReceived{static_cast<std::uint16_t>(delivery.CloseCode),
                                                  std::move(delivery.CloseReason)};
        case TunnelDeliveryKind::Failed:
            co_return Net::WebSocketEnded{Lose({})};
        }
    }
}

// Takes a batch whole or tears the socket down. The record being written counts too: with a cap of
// 1000, 600 queued and 300 in flight, a batch costing 100 still fits and one costing 101 ends the
// socket. There is no suspension between sealing and queueing, so the queue keeps the sealing
// order.
error_code RelayTunnelSocket::Queue(std::vector<std::string> records) {
    std::size_t bytes = 0;
    for (const auto& record : records) bytes += CostOf(record);
    if (queuedBytes_ + writingBytes_ + bytes > settings_.SendQueueCap) return Lose(TunnelError::SendQueueFull);
    queuedBytes_ += bytes;
    const bool wasEmpty = queue_.empty();
    for (auto& record : records) queue_.push_back(std::move(record));
    // The writer sleeps only on an empty queue. If it is busy with a write instead, the cancel has
    // no effect and its loop finds the new records afterwards.
    if (wasEmpty) WakeWriter();
    return {};
}

asio::awaitable<error_code> RelayTunnelSocket::WriteTextAsync(std::string text) {
    if (const auto refusal = Refusal()) co_return refusal;
    co_return Queue(session_.SealText(text));
}

asio::awaitable<error_code> RelayTunnelSocket::WriteTextsAsync(std::vector<std::string> texts) {
    if (const auto refusal = Refusal()) co_return refusal;
    std::vector<std::string> records;
    for (const auto& text : texts) {
        auto sealed = session_.SealText(text);
        for (auto& record : sealed) records.push_back(std::move(record));
    }
    co_return Queue(std::move(records));
}

asio::awaitable<error_code> RelayTunnelSocket::CloseOutputAsync(std::uint16_t code) {
    if (closeSent_) co_return error_code{};
    if (aborted_) co_return Net::WebSocketError::Aborted;
    if (!closeQueued_) {
        std::vector<std::string> records;
        records.push_back(session_.SealClose(code, ""));
        if (const auto error = Queue(std::move(records))) co_return error;
        // Nothing is queued behind the close record.
        closeQueued_ = true;
    }
    co_await closeDone_.WaitAsync();
    // The signal fires for a sent close and for a teardown alike; closeSent_ tells them apart.
    if (!closeSent_) co_return Net::WebSocketError::Aborted;
    co_return error_code{};
}

asio::awaitable<void> RelayTunnelSocket::WriterAsync() {
    for (;;) {
        while (queue_.empty() && !aborted_) {
            writerWake_.expires_at(asio::steady_timer::time_point::max());
            co_await writerWake_.async_wait(asio::as_tuple(asio::use_awaitable));
            // A wake-up cancels the timer as well; only the coroutine's own cancellation ends it.
            const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                Lose(asio::error::operation_aborted);
                co_return;
            }
        }
        if (aborted_) co_return;
        auto record = std::move(queue_.front());
        queue_.pop_front();
        // Decided before the write suspends. With a text and the close queued, taking the text
        // leaves one record, so this is false; taking the close empties the queue and makes it
        // true. A close queued during a write is found on the next round.
        const bool last = closeQueued_ && queue_.empty();
        const auto cost = CostOf(record);
        queuedBytes_ -= cost;
        // The cost moves from one counter to the other, so UnsentBytes stays the same until the
        // write has finished.
        writingBytes_ = cost;
        const auto error = co_await relay_.WriteBinaryAsync(std::move(record));
        if (aborted_) co_return;
        writingBytes_ = 0;
        if (error) {
            Lose(error);
            co_return;
        }
        WakeDrainWaiter();
        if (last) {
            closeSent_ = true;
            if (closeReceived_) co_await CloseRelayStreamAsync();
            closeDone_.Fire();
            co_return;
        }
    }
}

asio::awaitable<void> RelayTunnelSocket::KeepAliveAsync() {
    if (settings_.KeepAliveInterval) co_await relay_.KeepAliveAsync(*settings_.KeepAliveInterval, settings_.PongTimeout);
}

// Waits for both parts. Without a keep-alive interval that part returns at once and the writer
// alone decides when this ends.
asio::awaitable<void> RelayTunnelSocket::RunAsync() { co_await (WriterAsync() && KeepAliveAsync()); }

asio::awaitable<void> RelayTunnelSocket::CloseRelayStreamAsync() {
    if (std::exchange(relayCloseStarted_, true)) co_return;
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

void RelayTunnelSocket::Abort() { Lose(Net::WebSocketError::Aborted); }

Net::WebSocketState RelayTunnelSocket::State() const {
    if (aborted_) return Net::WebSocketState::Aborted;
    if (closeSent_ && closeReceived_) return Net::WebSocketState::Closed;
    if (closeReceived_) return Net::WebSocketState::CloseReceived;
    if (closeSent_) return Net::WebSocketState::CloseSent;
    return Net::WebSocketState::Open;
}

asio::any_io_executor RelayTunnelSocket::GetExecutor() const { return relay_.GetExecutor(); }

} // namespace Tovra::Bridge::Relay
