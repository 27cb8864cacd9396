#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Config/BridgeOptions.hpp"
#include "Net/HttpServer.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::ActionLog {
class ActionLog;
class ActionRecorder;
} // namespace Tovra::Bridge::ActionLog
namespace Tovra::Bridge::Admin {
struct AdminServices;
}
namespace Tovra::Bridge::Async {
class BoundedChecks;
class TaskGroup;
} // namespace Tovra::Bridge::Async
namespace Tovra::Bridge::Commands {
class CommandBook;
class CommandChannel;
class PageQueue;
} // namespace Tovra::Bridge::Commands
namespace Tovra::Bridge::Extension {
class NonceCache;
class ConnectionHub;
} // namespace Tovra::Bridge::Extension
namespace Tovra::Bridge::Pairing {
class PairingStore;
class BridgeIdentity;
class PairingCoordinator;
} // namespace Tovra::Bridge::Pairing
namespace Tovra::Bridge::Recordings {
class RecordingStore;
} // namespace Tovra::Bridge::Recordings
namespace Tovra::Bridge::Mcp {
class TokenStore;
class PageOwners;
} // namespace Tovra::Bridge::Mcp
namespace Tovra::Bridge::Net {
class McpServer;
class RequestGuards;
} // namespace Tovra::Bridge::Net
namespace Tovra::Bridge::Registry {
class BrowserRegistry;
class RelayQuota;
} // namespace Tovra::Bridge::Registry
namespace Tovra::Bridge::Relay {
class IRelayDialer;
class RelayConnector;
class RelayLinks;
class RelayTargets;
} // namespace Tovra::Bridge::Relay
namespace Tovra::Bridge::Storage {
class AdminToken;
}
namespace Tovra::Bridge::Uploads {
class UploadFolder;
class UploadPaths;
} // namespace Tovra::Bridge::Uploads

namespace Tovra::Bridge::Hosting {

// The daemon's composition root: one instance of each service for the daemon's life.
// Later parts of the daemon add their services here.
//
// Everything here lives on the daemon's one event loop: members set after the ports listen (the
// tokens, what needs the bridge identity) are set there before anything can ask for them, since
// the start-up that sets them runs on the loop too.
struct DaemonServices {
    std::shared_ptr<const Config::BridgeOptions> Options;
    std::shared_ptr<const Platform::Clock> Clock;
    // The owner of every coroutine the daemon starts in the background (the relay side's loops,
    // connect attempts and tunnel sessions): cancelled and awaited by the stop.
    std::shared_ptr<Async::TaskGroup> Tasks;
    std::shared_ptr<Net::RequestGuards> Guards;
    std::shared_ptr<const Storage::AdminToken> Admin;
    std::shared_ptr<const Storage::AdminToken> HostedAdmin;
    std::shared_ptr<Pairing::PairingStore> Pairings;
    std::shared_ptr<Mcp::TokenStore> Tokens;
    std::shared_ptr<const Pairing::BridgeIdentity> Identity;
    std::shared_ptr<Extension::NonceCache> Nonces;
    std::shared_ptr<Extension::ConnectionHub> Hub;
    std::shared_ptr<Registry::BrowserRegistry> Browsers;
    std::shared_ptr<Commands::CommandBook> Book;
    // One gate for every upload-folder and upload-file check of the daemon.
    std::shared_ptr<Async::BoundedChecks> FolderChecks;
    std::shared_ptr<Uploads::UploadFolder> Uploads;
    std::shared_ptr<Uploads::UploadPaths> UploadFiles;
    // The MCP tool surface: page ownership, the road to the pages, the MCP endpoint.
    std::shared_ptr<Mcp::PageOwners> Owners;
    std::shared_ptr<Commands::CommandChannel> Channel;
    std::shared_ptr<Commands::PageQueue> Queue;
    std::shared_ptr<Net::McpServer> Mcp;
    // The action log of tool calls and its recorder; both absent in hosted mode.
    std::shared_ptr<ActionLog::ActionLog> Actions;
    std::shared_ptr<ActionLog::ActionRecorder> Recorder;
    // The recordings saved from local extensions; absent in hosted mode.
    std::shared_ptr<Recordings::RecordingStore> Recordings;
    // Made once the bridge identity exists, while the ports already listen.
    std::shared_ptr<Pairing::PairingCoordinator> Coordinator;
    // The relay side: the targets, the relays' quota blocks, the dialer, the link loops and the
    // connector that pairs browsers through relays.
    std::shared_ptr<Relay::RelayTargets> RelayTargets;
    std::shared_ptr<Registry::RelayQuota> Quota;
    std::shared_ptr<Relay::IRelayDialer> Dialer;
    std::shared_ptr<Relay::RelayLinks> Links;
    std::shared_ptr<Relay::RelayConnector> Connector;
    // The admin API's view of the services (with the relay side behind its seam).
    std::shared_ptr<Admin::AdminServices> AdminApi;
};

// A running daemon: its web host (the loopback listeners and the request pipeline) and
// its services. Made by StartAsync; the owner must DisposeAsync it.
class BridgeServer {
public:
    // Checks the hosted-mode settings, creates the data folder, configures the web host
    // and its request pipeline, listens on WsPort, HttpPort and (hosted) PublicPort, then
    // starts the background parts in their fixed order. Throws std::invalid_argument for
    // bad hosted settings, Net::AddressInUseError when a port is taken, and the store or
    // file error of any later step; a failure after listening releases every port first.
    static boost::asio::awaitable<std::unique_ptr<BridgeServer>>
    StartAsync(Config::BridgeOptions options, boost::asio::any_io_executor executor,
               std::shared_ptr<const Platform::Clock> clock = nullptr);

    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Completes when the web host has shut down, whatever stopped it.
    boost::asio::awaitable<void> CompletionAsync();
    // Stops the web host (its own 5 s shutdown limit applies), then cancels every background task
    // of the daemon and waits until the last has ended, and releases it all: nothing of the daemon
    // runs once this has completed.
    boost::asio::awaitable<void> DisposeAsync();
    // Asks the web host to stop, from any thread (the admin stop route).
    void RequestStop();

    // The bound ports (equal to the options' unless they asked for port 0).
    std::uint16_t WsPort() const;
    std::uint16_t HttpPort() const;
    std::optional<std::uint16_t> PublicPort() const;

    const DaemonServices& Services() const noexcept { return *services_; }

private:
    struct Listeners {
        Net::ListenerId Ws{};
        Net::ListenerId Http{};
        std::optional<Net::ListenerId> Public;
    };
    BridgeServer(std::shared_ptr<DaemonServices> services, std::unique_ptr<Net::HttpServer> host, Listeners listeners);

    std::shared_ptr<DaemonServices> services_;
    std::unique_ptr<Net::HttpServer> host_;
    Listeners listeners_;
    bool disposed_ = false;
};

// Checks the hosted-mode settings of `options`; throws std::invalid_argument with the text of
// the first broken rule.
void CheckHostedOptions(const Config::BridgeOptions& options);

} // namespace Tovra::Bridge::Hosting
