#include "Extension/ConnectionHub.hpp"

#include "Extension/ExtensionSocket.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Extension {

namespace {

std::int32_t maxHandshakesOf(const std::shared_ptr<const Config::BridgeOptions>& options) {
    if (!options) {
        throw std::invalid_argument("options is required");
    }
    return options->MaxHandshakes;
}

} // namespace

ConnectionHub::ConnectionHub(std::shared_ptr<const Config::BridgeOptions> options)
    : maxHandshakes_(maxHandshakesOf(options)) {}

bool ConnectionHub::TryEnterHandshake() {
    std::lock_guard lock(mutex_);
    if (handshakes_ >= maxHandshakes_) {
        return false;
    }
    ++handshakes_;
    return true;
}

void ConnectionHub::LeaveHandshake() {
    std::lock_guard lock(mutex_);
    if (handshakes_ > 0) {
        --handshakes_;
    }
}

std::int32_t ConnectionHub::HandshakesTaken() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

void ConnectionHub::Add(std::shared_ptr<ExtensionSocket> session) {
    if (!session) {
        throw std::invalid_argument("session is required");
    }
    const auto id = session->ConnectionId();
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(id, std::move(session));
}

void ConnectionHub::Remove(const ExtensionSocket& session) {
    std::shared_ptr<ExtensionSocket> removed; // released outside the lock
    std::lock_guard lock(mutex_);
    if (const auto it = sessions_.find(session.ConnectionId()); it != sessions_.end()) {
        removed = std::move(it->second);
        sessions_.erase(it);
    }
}

std::shared_ptr<ExtensionSocket> ConnectionHub::Find(const Registry::ConnectionId& connectionId) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(connectionId);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ExtensionSocket>> ConnectionHub::Snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ExtensionSocket>> sessions;
    sessions.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        sessions.push_back(session);
    }
    return sessions;
}

std::shared_ptr<Commands::ICommandLink> ConnectionHub::FindLink(const Registry::ConnectionId& connectionId) const {
    return Find(connectionId);
}

} // namespace Tovra::Bridge::Extension
