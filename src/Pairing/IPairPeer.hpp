#pragma once

#include <cstdint>
#include <string>

#include "Commands/SendResult.hpp"
#include "Registry/ConnectionId.hpp"
#include "Tovra/Bridge/Protocol/MessagesFwd.hpp"

namespace Tovra::Bridge::Pairing {

// An extension session that waits to pair, as the pairing coordinator sees it. The extension
// session implements it.
class IPairPeer {
public:
    virtual ~IPairPeer() = default;

    // Queues one message (PAIR_WAIT, PAIR_PROOF, PAIR_DONE) to go out as one frame after what was
    // queued before it; refused when it breaks a rule. A session that is closing drops it.
    virtual Commands::SendResult Send(const Protocol::IMessage& message) = 0;

    // Closes the session with `code` (the coordinator uses 4003); only the first close of a session
    // acts, and what is queued but not yet written is dropped. Does not wait.
    virtual void Close(std::uint16_t code) = 0;

    // The session's identity: the coordinator recognises a session by its connection id.
    virtual const Registry::ConnectionId& ConnectionId() const noexcept = 0;
    // The extension's id: 32 letters a to p for a local extension, "relay:" + relay id through a relay.
    virtual std::string ExtensionId() const = 0;

protected:
    IPairPeer() = default;
    IPairPeer(const IPairPeer&) = delete;
    IPairPeer& operator=(const IPairPeer&) = delete;
};

} // namespace Tovra::Bridge::Pairing
