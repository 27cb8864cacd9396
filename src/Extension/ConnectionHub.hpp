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
// all sessions. One lock, held only for the map and ration operations of one call.
//
// The ration goes to sessions that make progress: at the cap a newcomer takes the slot of the
// session that has held one longest without a HELLO that named a paired browser (anyone who can
// open a socket can hold a slot that way, so such holders could otherwise keep every browser out),
// and that session is closed with 1013. A newcomer is refused only when every holder is past HELLO.
class ConnectionHub final : public Commands::ICommandLinkFinder {
public:
    explicit ConnectionHub(std::shared_ptr<const Config::BridgeOptions> options);

    // Takes a handshake slot for the session with that connection id. At the cap the session that
    // has waited longest before HELLO gives its slot up and is closed with 1013; false, and nothing
    // changes, when every slot's holder is past HELLO.
    bool TryEnterHandshake(const Registry::ConnectionId& connectionId);
    // The session's HELLO named a paired browser: a newcomer no longer displaces it.
    void HandshakeAdvanced(const Registry::ConnectionId& connectionId);
    // Gives the session's slot back; nothing when it holds none (it never took one, or a newcomer
    // displaced it).
    void LeaveHandshake(const Registry::ConnectionId& connectionId);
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
    struct HandshakeSlot {
        Registry::ConnectionId Holder;
        bool Advanced = false; // past HELLO
    };
    // The slots taken, in the order they were taken (MaxHandshakes at most: a short list).
    std::vector<HandshakeSlot> handshakes_;
};

} // namespace Tovra::Bridge::Extension
