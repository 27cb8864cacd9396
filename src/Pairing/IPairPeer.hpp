#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "Commands/SendResult.hpp"
#include "Registry/ConnectionId.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Pairing {

// An extension session that waits to pair, as the pairing coordinator sees it. The extension
// session implements it.
class IPairPeer {
public:
    virtual ~IPairPeer() = default;

    // Writes one message (PAIR_WAIT, PAIR_PROOF, PAIR_DONE) as one frame, waiting for the
    // session's send lock under the session's own cancellation; says why when it could not
    // (Commands::SendFailure). A session that is closing drops the message silently.
    virtual boost::asio::awaitable<Commands::SendResult> SendAsync(Protocol::IMessage message) = 0;

    // Closes the session with `code` (the coordinator uses 4003); only the first close of a session
    // acts. Does not wait for the extension's answer.
    virtual boost::asio::awaitable<void> CloseAsync(std::uint16_t code) = 0;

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
