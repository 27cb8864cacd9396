#pragma once

// A command link for the command book's tests: it records what is sent, in order, and can hold
// sends back, lose the connection or refuse a message on demand; and a hub that finds such links.

#include "Async/AsyncSignal.hpp"
#include "Commands/ICommandLink.hpp"
#include "Commands/ICommandLinkFinder.hpp"
#include "Protocol/Message.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

class FakeCommandLink final : public Commands::ICommandLink {
public:
    static constexpr const char* LocalExtension = "abcdefghijklmnopabcdefghijklmnop";

    explicit FakeCommandLink(std::int64_t protocol, std::optional<std::string> ledgerEpoch = std::nullopt,
                             std::string extensionId = LocalExtension)
        : protocol_(protocol), epoch_(std::move(ledgerEpoch)), extensionId_(std::move(extensionId)) {}

    // What a send does with a message before it is recorded.
    enum class Fault { None, ConnectionGone, Refused };

    boost::asio::awaitable<Commands::SendResult> SendAsync(Protocol::IMessage message,
                                                           Async::CancellationToken) override {
        std::optional<Async::AsyncSignal> hold;
        Fault fault = Fault::None;
        {
            std::lock_guard lock(mutex_);
            started_.push_back(Describe(message));
            hold = hold_;
            if (faults_.size() > 0) {
                fault = faults_.front();
                faults_.erase(faults_.begin());
            }
        }
        if (hold) {
            co_await hold->WaitAsync();
        }
        using Failure = Commands::SendFailure;
        if (fault == Fault::ConnectionGone) {
            co_return std::unexpected(Failure{Failure::Kind::ConnectionGone, {}});
        }
        if (fault == Fault::Refused) {
            co_return std::unexpected(Failure{Failure::Kind::Refused, "refusing to send"});
        }
        std::lock_guard lock(mutex_);
        sent_.push_back(Describe(message));
        co_return Commands::SendResult();
    }

    std::string ExtensionId() const override { return extensionId_; }
    std::int64_t Protocol() const override { return protocol_; }
    std::optional<std::string> LedgerEpoch() const override { return epoch_; }

    // Sends wait for `gate` to fire before they complete.
    void HoldSends(Async::AsyncSignal gate) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(gate);
    }
    // The next sends (one fault each, in order) fail as given.
    void FailNext(std::vector<Fault> faults) {
        std::lock_guard lock(mutex_);
        faults_ = std::move(faults);
    }

    // "TYPE requestId" of every message written, in order.
    std::vector<std::string> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Every send that began, written or not.
    std::vector<std::string> Started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

    static std::string Describe(const Protocol::IMessage& message) {
        return std::visit(
            [](const auto& record) {
                std::string text(std::decay_t<decltype(record)>::Type);
                if constexpr (requires { record.RequestId; }) {
                    text += " " + record.RequestId;
                }
                return text;
            },
            message);
    }

private:
    std::int64_t protocol_;
    std::optional<std::string> epoch_;
    std::string extensionId_;
    mutable std::mutex mutex_;
    std::optional<Async::AsyncSignal> hold_;
    std::vector<Fault> faults_;
    std::vector<std::string> started_;
    std::vector<std::string> sent_;
};

// The connection hub as the command road sees it: links by connection, added and removed by the
// test.
class FakeHub final : public Commands::ICommandLinkFinder {
public:
    std::shared_ptr<Commands::ICommandLink> FindLink(const Registry::ConnectionId& id) const override {
        std::lock_guard lock(mutex_);
        const auto found = links_.find(id);
        return found == links_.end() ? nullptr : found->second;
    }
    void Add(const Registry::ConnectionId& id, std::shared_ptr<Commands::ICommandLink> link) {
        std::lock_guard lock(mutex_);
        links_[id] = std::move(link);
    }
    void Remove(const Registry::ConnectionId& id) {
        std::lock_guard lock(mutex_);
        links_.erase(id);
    }

private:
    mutable std::mutex mutex_;
    std::map<Registry::ConnectionId, std::shared_ptr<Commands::ICommandLink>> links_;
};

} // namespace Tovra::Bridge::Testing
