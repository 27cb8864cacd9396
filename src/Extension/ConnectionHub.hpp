#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Config/BridgeOptions.hpp"
#include "Commands/ICommandLinkFinder.hpp"
#include "Registry/ConnectionId.hpp"

namespace Tovra::Bridge::Extension {

class ExtensionSocket;

// Every live extension session by its connection id, from the moment it starts until its
// clean-up, authenticated or not; and the handshake ration: at most MaxHandshakes sessions may be
// unauthenticated at once. The command channel finds a routed connection here, a session that
// registers a browser again finds the one it replaced, and the stop hook and the unpair route walk
// all sessions. One lock, held only for the map and counter operations of one call.
class ConnectionHub final : public Commands::ICommandLinkFinder {
public:
    explicit ConnectionHub(std::shared_ptr<const Config::BridgeOptions> options);

    // Takes a handshake slot: false, and nothing changes, when all MaxHandshakes are taken.
    bool TryEnterHandshake();
    // Gives one slot back; the caller holds one (the session's atomic flag sees to that).
    void LeaveHandshake();
    // Handshake slots taken now.
    [[nodiscard]] std::int32_t HandshakesTaken() const;

    // Maps the session's connection id to it, replacing any entry of that id.
    void Add(std::shared_ptr<ExtensionSocket> session);
    // Removes the entry of the session's connection id.
    void Remove(const ExtensionSocket& session);
    // The session with that connection id, or nullptr.
    std::shared_ptr<ExtensionSocket> Find(const Registry::ConnectionId& connectionId) const;
    // Every session present now, in no particular order: a copy, so sessions may end and leave
    // the hub while the caller walks it.
    std::vector<std::shared_ptr<ExtensionSocket>> Snapshot() const;

    std::shared_ptr<Commands::ICommandLink> FindLink(const Registry::ConnectionId& connectionId) const override;

private:
    const std::int32_t maxHandshakes_;

    mutable std::mutex mutex_;
    std::unordered_map<Registry::ConnectionId, std::shared_ptr<ExtensionSocket>, boost::hash<Registry::ConnectionId>>
        sessions_;
    std::int32_t handshakes_ = 0;
};

} // namespace Tovra::Bridge::Extension
