#pragma once

#include "Async/AsyncSignal.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Relay/IRelayStream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace Tovra::Bridge::Async {
class TaskGroup;
}
namespace Tovra::Bridge::Extension {
class ExtensionSocket;
}

namespace Tovra::Bridge::Relay {

// One extension session served over a relay stream, with the extension id "relay:" + relay id,
// running in a task of the daemon's group (on the socket's executor; the session runs the stream's
// own upkeep beside itself), so that its owner can wait for it together with other things and the
// daemon's stop ends it.
class RelaySessionRun {
public:
    // Builds the session and starts it in `tasks` on its executor (the socket's). A group that is
    // stopping starts nothing: the run has ended at once, with the cancellation error.
    static std::shared_ptr<RelaySessionRun> Start(std::shared_ptr<IRelayStream> socket, const std::string& relayId,
                                                  Extension::ExtensionServices services, Async::TaskGroup& tasks);

    // Fires once the session has ended and is cleaned up.
    const Async::AsyncSignal& Ended() const noexcept { return ended_; }
    // Closes the session with `code` and waits until it has ended.
    boost::asio::awaitable<void> CloseAsync(std::uint16_t code);
    // Whether the session reached the ready state (read after it ended).
    bool ReachedReady() const;
    // What the session ended with, other than a quiet end; read once Ended has fired (the signal
    // orders the write before the read).
    std::exception_ptr Failure() const { return failure_; }
    // Tears the relay stream down (a running session ends with it).
    void Dispose() noexcept;

private:
    RelaySessionRun() = default;
    static boost::asio::awaitable<void> RunAsync(std::shared_ptr<RelaySessionRun> run);

    std::shared_ptr<IRelayStream> socket_;
    std::shared_ptr<Extension::ExtensionSocket> session_;
    Async::AsyncSignal ended_;
    std::exception_ptr failure_; // written once, before ended_ fires
};

} // namespace Tovra::Bridge::Relay
