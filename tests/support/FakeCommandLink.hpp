#pragma once

// A command link for the command book's tests: it records what is queued, in order, and can refuse
// a message on demand; and a hub that finds such links.

#include "Commands/ICommandLink.hpp"
#include "Commands/ICommandLinkFinder.hpp"
#include "Protocol/Message.hpp"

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

    // Queues (records) the message, or refuses it when a refusal was asked for.
    Commands::SendResult Send(const Protocol::IMessage& message) override {
        std::lock_guard lock(mutex_);
        if (refusals_ > 0) {
            --refusals_;
            return std::unexpected(Commands::SendRefused{"refusing to send"});
        }
        sent_.push_back(Describe(message));
        return {};
    }

    std::string ExtensionId() const override { return extensionId_; }
    std::int64_t Protocol() const override { return protocol_; }
    std::optional<std::string> LedgerEpoch() const override { return epoch_; }

    // The next `count` sends are refused.
    void RefuseNext(int count) {
        std::lock_guard lock(mutex_);
        refusals_ = count;
    }

    // "TYPE requestId" of every message queued, in order.
    std::vector<std::string> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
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
    int refusals_ = 0;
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
