#include "Hosting/BridgeServer.hpp"

#include "Admin/AdminEndpoints.hpp"
#include "Pairing/NativePairing.hpp"
#include "ActionLog/ActionLog.hpp"
#include "ActionLog/ActionLogCore.hpp"
#include "ActionLog/ActionRecorder.hpp"
#include "Mcp/ActionRecording.hpp"

#include "Storage/AdminToken.hpp"
#include "Storage/SecureFile.hpp"
#include "Async/BoundedChecks.hpp"
#include "Async/TaskGroup.hpp"
#include "Config/BridgeVersion.hpp"
#include "Commands/CommandChannel.hpp"
#include "Commands/PageQueue.hpp"
#include "Mcp/McpTools.hpp"
#include "Recordings/RecordingStore.hpp"
#include "Mcp/PageOwners.hpp"
#include "Net/McpServer.hpp"
#include "Uploads/FinalPaths.hpp"
#include "Uploads/UploadFolder.hpp"
#include "Uploads/UploadPaths.hpp"
#include "Commands/CommandBook.hpp"
#include "Extension/ConnectionHub.hpp"
#include "Extension/ExtensionEndpoint.hpp"
#include "Extension/ExtensionSocket.hpp"
#include "Extension/NonceCache.hpp"
#include "Logging/LogPin.hpp"
#include "Logging/Logging.hpp"
#include "Mcp/McpBearerStep.hpp"
#include "Net/RequestGuards.hpp"
#include "Mcp/TokenStore.hpp"
#include "Net/HttpContext.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingCoordinator.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Registry/RelayQuota.hpp"
#include "Relay/FailureText.hpp"
#include "Relay/RelayAdminSeam.hpp"
#include "Relay/RelayConnector.hpp"
#include "Relay/RelayDialer.hpp"
#include "Relay/RelayLinks.hpp"
#include "Relay/RelayTargets.hpp"
#include "Relay/TokenRevocation.hpp"

#include "Protocol/AsciiText.hpp"

#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace Tovra::Bridge::Hosting {

namespace {

bool isNormalRelayUrl(const std::optional<std::string>& url) {
    if (!url) return true;
    const auto normal = Protocol::RelayAddress::NormalizeUrl(*url);
    return normal && *normal == *url;
}

// Warning and above in general, Information for the daemon's own categories; our web
// frame's categories are pinned to Warning last, so no rule can make them chattier.
Logging::LoggingOptions loggingOptions(const Config::BridgeOptions& options) {
    Logging::LoggingOptions logging;
    logging.Filter = Logging::DefaultFilter();
    if (options.LogProvider) logging.Provider = Logging::LogProvider{"Provider", options.LogProvider};
    Logging::LogPin::AtLeast(logging.Filter, "Tovra.Bridge.Net", Logging::LogLevel::Warning);
    return logging;
}

// The extension session hands REC_SAVE of a local connection to the store through its seam.
class RecordingSaver final : public Extension::IRecordingSaver {
public:
    explicit RecordingSaver(std::shared_ptr<Recordings::RecordingStore> store) : store_(std::move(store)) {}
    std::optional<Protocol::TovraError> Save(const Protocol::Recording& recording) override {
        return store_->Save(recording);
    }

private:
    std::shared_ptr<Recordings::RecordingStore> store_;
};

Extension::ExtensionServices extensionServices(const DaemonServices& services) {
    Extension::ExtensionServices session;
    session.Options = services.Options;
    session.Clock = services.Clock;
    session.Pairings = services.Pairings;
    session.Nonces = services.Nonces;
    session.Hub = services.Hub;
    session.Browsers = services.Browsers;
    session.Book = services.Book;
    // Read afresh for every PONG: a folder replaced or removed by hand counts at once.
    session.ReadUploadDir = [uploads = services.Uploads] { return uploads->Read(); };
    session.PageOwners = services.Owners;
    session.Coordinator = services.Coordinator;
    if (services.Recordings) session.Recordings = std::make_shared<RecordingSaver>(services.Recordings);
    return session;
}

// The admin API's services, with the relay side behind its seam.
std::shared_ptr<Admin::AdminServices> adminServices(const std::shared_ptr<DaemonServices>& services,
                                                    Net::HttpServer& host, Net::ListenerId ws, Net::ListenerId http) {
    auto admin = std::make_shared<Admin::AdminServices>();
    auto relays = std::make_shared<Relay::RelayAdminSeam>(services->RelayTargets, services->Quota, services->Connector);
    admin->Options = services->Options;
    admin->Clock = services->Clock;
    admin->AdminListener = http;
    // The server outlives every request, and so every call of these.
    admin->WsPort = [&host, ws] { return host.Port(ws); };
    admin->HttpPort = [&host, http] { return host.Port(http); };
    admin->StopHost = [&host] { host.RequestStop(); };
    admin->Browsers = services->Browsers;
    admin->Pairings = services->Pairings;
    admin->Tokens = services->Tokens;
    admin->Hub = services->Hub;
    admin->Uploads = services->Uploads;
    admin->RelayTargets = relays;
    admin->Connector = relays;
    return admin;
}

// Told of every local pairing: the relay targets drop what belonged to the browser. Read through
// the admin services (weakly: they hold the pairing services) so that the relay side in force counts.
Pairing::LocalPairingHook relayTargetsHook(const std::shared_ptr<Admin::AdminServices>& admin) {
    return [weak = std::weak_ptr<Admin::AdminServices>(admin)](std::string_view browserId,
                                                               std::optional<std::string_view> previous) {
        if (const auto services = weak.lock()) services->RelayTargets->OnLocalPairing(browserId, previous);
    };
}

// A background task that ended with an error: its name and what it was, with the error code where
// it carries one.
Async::TaskGroup::Report reportTaskFailure() {
    return [log = Logging::Get("Tovra.Bridge.Hosting.BridgeServer")](std::string_view task,
                                                                       const std::exception_ptr& failure) {
        std::string what = Relay::ExceptionTypeName(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            what += " " + Relay::ErrorText(error.code());
        } catch (...) {
        }
        Logging::Write(*log, Logging::LogLevel::Warning, "Background task {Task} failed: {Error}",
                       fmt::arg("Task", task), fmt::arg("Error", what));
    };
}

boost::asio::awaitable<Pairing::PairOutcome> timedOutAsync() { co_return Pairing::PairOutcome::TimedOut{}; }

// The pair codes of relay connects go to the pairing coordinator, which exists once the bridge
// identity does; connects wait for the end of start-up, so it is there when they come.
Relay::RelayConnector::PairCodes relayPairCodes(const std::shared_ptr<DaemonServices>& services) {
    const std::weak_ptr<DaemonServices> weak = services;
    Relay::RelayConnector::PairCodes codes;
    codes.Submit = [weak](std::string code, std::string extensionId) -> boost::asio::awaitable<Pairing::PairOutcome> {
        const auto daemon = weak.lock();
        const auto coordinator = daemon ? daemon->Coordinator : nullptr;
        if (!coordinator) return timedOutAsync();
        return coordinator->SubmitAsync(std::move(code), std::move(extensionId));
    };
    codes.Withdraw = [weak](const std::string& code, const std::string& extensionId) {
        const auto daemon = weak.lock();
        if (const auto coordinator = daemon ? daemon->Coordinator : nullptr) {
            coordinator->Withdraw(code, extensionId);
        }
    };
    return codes;
}

// The relay side: targets (loaded here), quota, dialer, links and connector.
void addRelayServices(const std::shared_ptr<DaemonServices>& services, const boost::asio::any_io_executor& executor) {
    const auto& options = *services->Options;
    services->RelayTargets = Relay::RelayTargets::Load(options.DataDir, executor);
    services->Quota = std::make_shared<Registry::RelayQuota>(
        [targets = services->RelayTargets] {
            std::vector<Registry::RelayQuota::Target> list;
            for (const auto& target : targets->List()) {
                if (target.BrowserId) list.push_back({target.RelayId, *target.BrowserId});
            }
            return list;
        },
        services->Clock);
    services->Dialer = std::make_shared<Relay::RelayDialer>(services->Clock);
    const std::weak_ptr<DaemonServices> weak = services;
    auto sessions = [weak] {
        const auto daemon = weak.lock();
        if (!daemon) throw std::logic_error("the daemon's services are gone");
        return extensionServices(*daemon);
    };
    Relay::RelayServices relay;
    relay.Executor = executor;
    relay.Tasks = services->Tasks;
    relay.Options = services->Options;
    relay.Clock = services->Clock;
    relay.Pairings = services->Pairings;
    relay.Targets = services->RelayTargets;
    relay.Dialer = services->Dialer;
    relay.Quota = services->Quota;
    relay.Sessions = std::move(sessions);
    services->Links = Relay::RelayLinks::Create(relay);
    services->Connector = std::make_shared<Relay::RelayConnector>(relay, services->Links, relayPairCodes(services));
}

} // namespace

void CheckHostedOptions(const Config::BridgeOptions& options) {
    if (options.PublicPort && (!options.Hosted || !Net::RequestGuards::IsPublicHost(options.PublicHost)))
        throw std::invalid_argument("a public port needs hosted mode and a public host (host[:port])");
    if ((options.HostedRelayUrl || options.HostedDialUrl) &&
        (!options.Hosted || !options.HostedRelayUrl || !isNormalRelayUrl(options.HostedRelayUrl) ||
         !isNormalRelayUrl(options.HostedDialUrl)))
        throw std::invalid_argument("hosted relay / dial URLs need hosted mode, and are ws:// or wss:// origins");
    if (options.AliasHost &&
        (!options.Hosted || !Net::RequestGuards::IsPublicHost(options.AliasHost) ||
         (options.PublicHost && Protocol::EqualsIgnoreAsciiCase(*options.AliasHost, *options.PublicHost))))
        throw std::invalid_argument("an alias host needs hosted mode, is a host[:port], and is not the public host");
}

BridgeServer::BridgeServer(std::shared_ptr<DaemonServices> services, std::unique_ptr<Net::HttpServer> host,
                           Listeners listeners)
    : services_(std::move(services)), host_(std::move(host)), listeners_(listeners) {}

BridgeServer::~BridgeServer() {
    // Destroying a running host only begins its stop; the owner should have disposed it.
    if (host_ && !disposed_) host_->RequestStop();
}

boost::asio::awaitable<std::unique_ptr<BridgeServer>>
BridgeServer::StartAsync(Config::BridgeOptions options, boost::asio::any_io_executor executor,
                         std::shared_ptr<const Platform::Clock> clock) {
    CheckHostedOptions(options);
    // The data folder holds the tokens and keys: made user-only when it is new, and refused when
    // another user could change what is in it.
    Storage::SecureFile::CreateUserOnlyDirectory(options.DataDir);
    Storage::SecureFile::RequireOwnFolder(options.DataDir);
    // Left by a daemon that died between writing a state file and renaming it into place.
    Storage::SecureFile::RemoveStaleTemporaries(options.DataDir, std::chrono::minutes(1));
    Logging::Configure(loggingOptions(options));

    auto services = std::make_shared<DaemonServices>();
    services->Options = std::make_shared<const Config::BridgeOptions>(options);
    services->Clock = clock ? std::move(clock) : std::make_shared<const Platform::SystemClock>();
    services->Tasks = std::make_shared<Async::TaskGroup>(executor, reportTaskFailure());
    services->Pairings = Pairing::PairingStore::Load(options.DataDir);
    services->Tokens = Mcp::TokenStore::Load(options.DataDir);
    addRelayServices(services, executor);
    services->Nonces = std::make_shared<Extension::NonceCache>(options.NonceTtl, options.NonceCapacity);
    services->Hub = std::make_shared<Extension::ConnectionHub>(services->Options);
    services->Browsers = std::make_shared<Registry::BrowserRegistry>();
    services->Book = std::make_shared<Commands::CommandBook>(services->Clock);
    services->FolderChecks = std::make_shared<Async::BoundedChecks>(options.FolderCheckTimeout, services->Clock);
    services->Uploads = std::make_shared<Uploads::UploadFolder>(services->Options, Uploads::FinalPaths::Opener(),
                                                                services->FolderChecks);
    services->UploadFiles = std::make_shared<Uploads::UploadPaths>(services->Options, Uploads::FinalPaths::Opener(),
                                                                   services->FolderChecks);
    services->Owners = std::make_shared<Mcp::PageOwners>(services->Clock, options.PageOwnerIdle);
    services->Channel = std::make_shared<Commands::CommandChannel>(services->Browsers, services->Hub, services->Options,
                                                                   services->Book, services->Clock, services->Quota);
    services->Queue = std::make_shared<Commands::PageQueue>(services->Clock);
    services->Mcp = std::make_shared<Net::McpServer>("tovra-browser", Config::BridgeVersion::Current().Version);
    const auto isPairedBrowser = [pairings = services->Pairings](std::string_view id) {
        return pairings->Contains(id);
    };
    // A hosted daemon keeps no action log: its tool calls are not recorded.
    std::shared_ptr<Mcp::IToolCallRecorder> recording;
    if (!options.Hosted) {
        auto core = std::make_shared<ActionLog::ActionLogCore>(
            options.DataDir / "actions",
            std::make_shared<ActionLog::DiskActionFiles>(ActionLog::DiskActionFiles::DefaultReadCap), services->Clock,
            ActionLog::ActionLogLimits{}, ActionLog::ActionLogCore::Delay{},
            Logging::Get(ActionLog::ActionLog::Category));
        services->Actions =
            std::make_shared<ActionLog::ActionLog>(std::move(core), ActionLog::ActionLog::DaemonCapacity);
        services->Recorder =
            std::make_shared<ActionLog::ActionRecorder>(services->Actions, services->Browsers, services->Clock);
        recording = std::make_shared<Mcp::ActionRecording>(services->Recorder, isPairedBrowser);
        services->Recordings = std::make_shared<Recordings::RecordingStore>(options.DataDir / "recordings");
    }
    {
        Mcp::McpToolServices tools;
        tools.Registry = services->Browsers;
        tools.Commands = services->Channel;
        tools.Queue = services->Queue;
        tools.Owners = services->Owners;
        tools.Clock = services->Clock;
        tools.IsPairedBrowser = isPairedBrowser;
        tools.Hosted = options.Hosted;
        tools.Uploads = services->Uploads;
        tools.UploadFiles = services->UploadFiles;
        tools.Recordings = services->Recordings;
        if (recording) tools.Recorders = [recording] { return recording; };
        tools.Quota = services->Quota;
        Mcp::McpTools::Register(*services->Mcp, tools);
    }

    // Removing a relay target revokes the MCP tokens scoped to its relay.
    const auto revocationLog = Logging::Get("Tovra.Bridge.Relay.TokenRevocation");
    Relay::TokenRevocation::Wire(services->RelayTargets, services->Tokens, revocationLog);

    Net::HttpServerOptions hostOptions;
    hostOptions.maxRequestBodyBytes = static_cast<std::size_t>(options.MaxMessageBytes);
    // Only a request that passed the guards and its credentials learns that its body is too long,
    // and like every error of the daemon it hears so in a TovraError.
    hostOptions.bodyTooLarge =
        Net::RequestGuards::ErrorAnswer(413, Protocol::ErrorCode::QuotaExceeded, "request body too large");
    hostOptions.shutdownTimeout = std::chrono::seconds(5);
    auto host = std::make_unique<Net::HttpServer>(executor, hostOptions);

    Listeners listeners;
    listeners.Ws = host->AddListener(static_cast<std::uint16_t>(options.WsPort));
    listeners.Http = host->AddListener(static_cast<std::uint16_t>(options.HttpPort));
    if (options.PublicPort) listeners.Public = host->AddListener(static_cast<std::uint16_t>(*options.PublicPort));

    const Net::ListenerRoles roles{listeners.Ws, listeners.Http, listeners.Public};
    services->Guards = std::make_shared<Net::RequestGuards>(services->Options, services->Clock, roles);
    auto bearer = std::make_shared<Mcp::McpBearerStep>(services->Tokens, options.Hosted, roles);

    // Request pipeline: guards first; then "/" (the extension endpoint); then the routes.
    host->Use([guards = services->Guards](Net::HttpContext& context, Net::HttpNext next) {
        return guards->InvokeAsync(context, std::move(next));
    });
    // The endpoint never reads a body (an upgrade has none): a request there without credentials
    // must not hold its connection by trickling one.
    host->Map(
        "GET", "/",
        [services, ws = listeners.Ws](Net::HttpContext& context) {
            // Nothing but an extension's WebSocket upgrade on the extension port reaches a session.
            return Extension::ExtensionEndpoint::HandleAsync(context, ws, extensionServices(*services));
        },
        {}, Net::HttpBodyRead::ByHandler);
    // "/mcp" and below: a known bearer token, taken out of the query before anything else sees it.
    host->Use([bearer](Net::HttpContext& context, Net::HttpNext next) {
        return bearer->InvokeAsync(context, std::move(next));
    });
    // The MCP endpoint on the MCP port and, in hosted mode, the public port.
    std::vector<Net::ListenerId> mcpListeners{listeners.Http};
    if (listeners.Public) mcpListeners.push_back(*listeners.Public);
    services->Mcp->MapTo(*host, "/mcp", mcpListeners);
    services->AdminApi = adminServices(services, *host, listeners.Ws, listeners.Http);
    Admin::AdminEndpoints::Map(*host, services->AdminApi);
    // Stopping: every extension connection starts closing with 1001; the server waits for its
    // connections, DisposeAsync for the background tasks.
    host->OnStopping([services, hub = services->Hub] {
        // Relay connects are withdrawn and the link loops stopped; pending pair codes end before
        // the sessions that could have taken them close.
        services->Connector->Dispose();
        services->Links->Dispose();
        if (const auto coordinator = services->Coordinator) coordinator->Dispose();
        for (const auto& session : hub->Snapshot()) session->Close(1001);
    });

    host->Start();

    std::unique_ptr<BridgeServer> server(new BridgeServer(services, std::move(host), listeners));
    std::exception_ptr failure;
    try {
        services->Admin =
            std::make_shared<const Storage::AdminToken>(Storage::AdminToken::FromFile(options.DataDir / "admin.token"));
        if (options.Hosted)
            services->HostedAdmin = std::make_shared<const Storage::AdminToken>(
                Storage::AdminToken::FromFile(options.DataDir / "hosted-admin.token"));
        services->Identity =
            std::make_shared<const Pairing::BridgeIdentity>(Pairing::BridgeIdentity::LoadOrCreate(options.DataDir));
        services->AdminApi->Admin = services->Admin;
        services->AdminApi->HostedAdmin = services->HostedAdmin;
        if (services->Actions) services->Actions->Start();
        services->Coordinator =
            Pairing::PairingCoordinator::Create(executor, services->Options, services->Pairings, services->Identity,
                                                services->Clock, relayTargetsHook(services->AdminApi));
        services->AdminApi->Coordinator = services->Coordinator;
        services->AdminApi->Native =
            std::make_shared<Pairing::NativePairing>(services->Pairings, services->Tokens, services->Identity,
                                                     services->Clock, relayTargetsHook(services->AdminApi));
        // The relay targets and the relay pairings are brought into line, relay tokens without a
        // target go, one link loop starts per target, and relay connects may go on.
        services->RelayTargets->Reconcile(*services->Pairings);
        Relay::TokenRevocation::Sweep(services->RelayTargets, services->Tokens, *revocationLog);
        services->Links->Start();
        services->Connector->MarkStarted();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A daemon never runs with half of its parts: release every port before the error goes on.
        co_await server->DisposeAsync();
        std::rethrow_exception(failure);
    }
    co_return server;
}

boost::asio::awaitable<void> BridgeServer::CompletionAsync() { co_await host_->WaitStoppedAsync(); }

void BridgeServer::RequestStop() { host_->RequestStop(); }

boost::asio::awaitable<void> BridgeServer::DisposeAsync() {
    if (disposed_) co_return;
    disposed_ = true;
    std::exception_ptr failure;
    try {
        co_await host_->StopAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    // The stopping hook has asked the link loops and connects to end; whatever still runs is
    // cancelled now, and nothing of the relay side outlives the stop.
    co_await services_->Tasks->StopAsync();
    // What the calls queued is written (for at most 2 s) before the log closes.
    if (services_->Actions) co_await services_->Actions->DisposeAsync();
    if (failure) std::rethrow_exception(failure);
}

std::uint16_t BridgeServer::WsPort() const { return host_->Port(listeners_.Ws); }
std::uint16_t BridgeServer::HttpPort() const { return host_->Port(listeners_.Http); }
std::optional<std::uint16_t> BridgeServer::PublicPort() const {
    if (!listeners_.Public) return std::nullopt;
    return host_->Port(*listeners_.Public);
}

} // namespace Tovra::Bridge::Hosting
