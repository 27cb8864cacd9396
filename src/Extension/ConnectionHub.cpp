/*
 * Keeps the live sessions by connection id and, apart from them, an ordered list of handshake
 * slots under the same mutex. A session is expected in the map before it takes a slot, since a
 * newcomer at the cap looks the displaced holder up there to close it. Lookups hand out shared
 * pointers, so a session found stays alive after the lock is gone. Closing a displaced session is
 * done with the mutex free.
 */
#include "Extension/ConnectionHub.hpp"

#include "Extension/ExtensionSocket.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

bool ConnectionHub::TryEnterHandshake(const Registry::ConnectionId& connectionId) {
    std::shared_ptr<ExtensionSocket> displaced; // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        // The signed cap is compared with the unsigned size by value: a cap of zero or less is
        // reached by an empty list, which has no holder to displace, so every newcomer is refused.
        if (std::cmp_greater_equal(handshakes_.size(), maxHandshakes_)) {
            // Slots are appended at the end, so the first one not advanced is the oldest: with a
            // cap of 2, A advanced and B waiting, newcomer C drops B and leaves A, C.
            const auto oldest = std::find_if(handshakes_.begin(), handshakes_.end(),
                                             [](const HandshakeSlot& slot) { return !slot.Advanced; });
            if (oldest == handshakes_.end()) {
                return false;
            }
            if (const auto it = sessions_.find(oldest->Holder); it != sessions_.end()) {
                displaced = it->second;
            }
            handshakes_.erase(oldest);
        }
        handshakes_.push_back({connectionId, false});
    }
    if (displaced) {
        displaced->Close(CloseCode::TryAgainLater);
    }
    return true;
}

void ConnectionHub::HandshakeAdvanced(const Registry::ConnectionId& connectionId) {
    std::lock_guard lock(mutex_);
    for (auto& slot : handshakes_) {
        if (slot.Holder == connectionId) {
            slot.Advanced = true;
        }
    }
}

void ConnectionHub::LeaveHandshake(const Registry::ConnectionId& connectionId) {
    std::lock_guard lock(mutex_);
    std::erase_if(handshakes_, [&](const HandshakeSlot& slot) { return slot.Holder == connectionId; });
}

std::int32_t ConnectionHub::HandshakesTaken() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(handshakes_.size());
}

void ConnectionHub::Add(std::shared_ptr<ExtensionSocket> session) {
    if (!session) {
        throw std::invalid_argument("session is required");
    }
    // Read before session is moved from below.
    const auto id = session->ConnectionId();
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(id, std::move(session));
}

void ConnectionHub::Remove(const ExtensionSocket& session) {
    // Declared before the lock, so destroyed after it: if this is the last reference, the
    // session's destructor runs without the mutex held.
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
