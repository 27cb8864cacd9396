#pragma once

#include "Async/AsyncSignal.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Relay/IRelayStream.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace Tovra::Bridge::Extension {
class ExtensionSocket;
}

namespace Tovra::Bridge::Relay {

// One extension session served over a relay stream, with the extension id "relay:" + relay id,
// running in a coroutine of its own so that its owner can wait for it together with other things.
class RelaySessionRun {
public:
    // Builds the session and starts it on its executor (the socket's).
    static std::shared_ptr<RelaySessionRun> Start(std::shared_ptr<IRelayStream> socket, const std::string& relayId,
                                                  Extension::ExtensionServices services);

    // Fires once the session has ended and is cleaned up.
    const Async::AsyncSignal& Ended() const noexcept { return ended_; }
    // Closes the session with `code` and waits until it has ended.
    boost::asio::awaitable<void> CloseAsync(std::uint16_t code);
    // Whether the session reached the ready state (read after it ended).
    bool ReachedReady() const;
    // What the session ended with, other than a quiet end.
    std::exception_ptr Failure() const;
    // Tears the relay stream down (a running session ends with it).
    void Dispose() noexcept;

private:
    RelaySessionRun() = default;

    std::shared_ptr<IRelayStream> socket_;
    std::shared_ptr<Extension::ExtensionSocket> session_;
    Async::AsyncSignal ended_;
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
};

} // namespace Tovra::Bridge::Relay
