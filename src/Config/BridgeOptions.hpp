#pragma once

#include "Platform/KnownFolders.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace boost::urls {
class url;
}

namespace Tovra::Bridge::Config {

// Every setting of a running daemon. Made once per start by the start verb and shared by all
// daemon parts; nothing changes it after start-up.
struct BridgeOptions {
    using Duration = std::chrono::milliseconds;

    // The folder "Tovra" in the user's settings folder (XDG_CONFIG_HOME when absolute, else
    // ~/.config). `environment` reads environment variables; empty means the process's.
    static std::filesystem::path DefaultDataDir(const Platform::EnvironmentReader& environment = {});

    // Whether `url` names the relay that hosted mode serves: it equals HostedRelayUrl (exactly;
    // an absent HostedRelayUrl equals only an absent url), or AliasHost is set and `url` equals
    // the normal form of "wss://" + AliasHost.
    bool IsHostedRelayUrl(std::optional<std::string_view> url) const;

    // The address to dial for the relay `url`: HostedDialUrl when it is set and `url` is the
    // hosted relay, else `url` itself, parsed as an absolute URI. A text that is not one raises
    // the URI parser's boost::system::system_error.
    boost::urls::url DialUri(std::string_view url) const;

    // Data folder: every store, key and token file lives here.
    std::filesystem::path DataDir = DefaultDataDir();
    // The program's own folder: an upload folder may not lie in it or contain it.
    std::filesystem::path AppDir = Platform::KnownFolders::ProgramFolder();

    // Extension port: only the WebSocket upgrade at "/".
    std::int32_t WsPort = 47821;
    // MCP and admin port.
    std::int32_t HttpPort = 47822;

    // Hosted (URL-only) mode and its public MCP port, also on 127.0.0.1.
    bool Hosted = false;
    std::optional<std::int32_t> PublicPort;
    // host[:port] that requests on the public port must carry.
    std::optional<std::string> PublicHost;
    // A second accepted host[:port] on the public port; "wss://" + it also counts as the hosted relay.
    std::optional<std::string> AliasHost;
    // Normalised ws/wss origin of the relay that hosted mode serves.
    std::optional<std::string> HostedRelayUrl;
    // Normalised ws/wss origin dialled in place of the hosted relay.
    std::optional<std::string> HostedDialUrl;

    // Extension sockets that may be unauthenticated at once.
    std::int32_t MaxHandshakes = 16;
    // Extension connections that may wait for a pair code at once.
    std::int32_t MaxPairWaiters = 8;
    // Pair codes that may be submitted and waiting at once.
    std::int32_t MaxPairCodes = 8;
    // Entries of the handshake nonce cache.
    std::int32_t NonceCapacity = 100000;
    // Largest HTTP request body and largest extension message after authentication, in bytes.
    std::int32_t MaxMessageBytes = 16777216;

    // Limit of one upload-folder check.
    Duration FolderCheckTimeout = std::chrono::seconds(2);
    // Time an extension socket has to authenticate.
    Duration HandshakeTimeout = std::chrono::seconds(10);
    // Time a pairing session on a socket may last.
    Duration PairingTimeout = std::chrono::seconds(300);
    // Life of a submitted pair code; also the longest a relay connect waits for a relay quota.
    Duration PairCodeLifetime = std::chrono::seconds(300);
    // Time the extension has to answer a pairing proof.
    Duration PairProofTimeout = std::chrono::seconds(5);
    // Silence after which an extension socket is closed.
    Duration IdleTimeout = std::chrono::seconds(45);
    // Pause before a socket that failed authentication is closed.
    Duration AuthFailureDelay = std::chrono::seconds(1);
    // Life of a handshake nonce in the replay cache.
    Duration NonceTtl = std::chrono::seconds(600);
    // Idle time after which page ownership lapses.
    Duration PageOwnerIdle = std::chrono::seconds(600);
    // Time-out of a page command.
    Duration CommandTimeout = std::chrono::seconds(15);
    // Time-out of CMD_NAVIGATE.
    Duration NavigateTimeout = std::chrono::seconds(32);
    // Time-out of CMD_UPLOAD that carries URLs.
    Duration UploadUrlsTimeout = std::chrono::seconds(42);
    // Added to a waiting command's own timeoutMs.
    Duration WaitSlack = std::chrono::seconds(5);

    // When set, replaces every log sink of the daemon.
    std::shared_ptr<spdlog::sinks::sink> LogProvider;
};

} // namespace Tovra::Bridge::Config
