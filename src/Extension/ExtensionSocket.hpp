#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Async/AsyncDelay.hpp"
#include "Async/AsyncLock.hpp"
#include "Async/AsyncSignal.hpp"
#include "Async/CancellationToken.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Commands/ICommandLink.hpp"
#include "Extension/ISessionSocket.hpp"
#include "Pairing/IPairPeer.hpp"
#include "Pairing/SecretBytes.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Registry/ConnectionId.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Extension {

// Where a session stands. It only moves forward: New, Challenged, Authenticated, Ready (the
// authentication road) or New, Pairing, Paired (the pairing road).
enum class SessionState {
    New = 0,           // HELLO, PAIR_HELLO, PING
    Challenged = 1,    // AUTH, PING
    Pairing = 2,       // PAIR_CONFIRM, PAIR_MISMATCH, PING
    Paired = 3,        // PING
    Authenticated = 4, // REGISTER_BROWSER, PING
    Ready = 5,         // PING, PAGE_UPSERT, PAGE_REMOVED, the 20 answer kinds, REC_SAVE
};

// One session between the daemon and one browser extension over one WebSocket: the handshake
// (authentication by the pairing secret, or pairing through the coordinator), registration of the
// browser and its pages, PING, command answers for the command book, saved recordings, and the end
// with a close code that says why. The only place where the daemon reads from or writes to an
// extension.
//
// Threads: the receive loop (one message at a time) and the watchdog run on the socket's executor;
// the command book, the pairing coordinator, the stop hook, the unpair route and a newer session of
// the same browser call in from anywhere. Every frame passes a one-slot send lock, so a message is
// always one whole frame and the close frame never interleaves one. A session closes at most once;
// once closing, nothing but that first close frame is written and the browser cannot be registered.
//
// Ending: a close (by the daemon or the extension) arms a 2 s abort before the close frame is
// written, so neither a send lock held by a stuck write nor an extension that never answers can
// hold the session; the abort fires the session's cancellation, which tears the connection down.
//
// Build it with std::make_shared, run it once with RunAsync and keep it until RunAsync has ended.
class ExtensionSocket final : public Commands::ICommandLink,
                              public Pairing::IPairPeer,
                              public std::enable_shared_from_this<ExtensionSocket> {
public:
    // Largest text message before Authenticated.
    static constexpr std::size_t HandshakeMessageLimit = 65536;
    // Time after the daemon's close frame after which the session tears the connection down.
    static constexpr std::chrono::seconds CloseAbortDelay{2};

    // Builds the session in New with a fresh ConnectionId. `extensionId`: the 32 letters of a local
    // extension's origin, or "relay:" + relay id. std::invalid_argument without a socket or a
    // required service.
    ExtensionSocket(std::shared_ptr<ISessionSocket> socket, std::string extensionId, ExtensionServices services);
    ~ExtensionSocket() override;

    // Runs the session until it has ended and is cleaned up. A WebSocket failure or a cancellation
    // ends it quietly; any other failure (a message of ours that breaks a rule, a store that could
    // not be written) ends it too and is raised afterwards. Call once.
    boost::asio::awaitable<void> RunAsync();

    // Closes the session with `code` (no reason text); only the first close acts, later ones do
    // nothing. Does not wait for the extension's answer.
    boost::asio::awaitable<void> CloseAsync(std::uint16_t code) override;
    // Starts CloseAsync on the session's executor without waiting (stop hook, unpair, replacement).
    void Close(std::uint16_t code);
    // Tears the connection down at once: the receive loop, the watchdog and pending writes end.
    void Abort() noexcept;

    // Writes one message as one text frame, waiting for the send lock under the session's own
    // cancellation (one-argument form) or the caller's. Serialises (and so validates) first: a
    // message that breaks a rule is Refused before anything is written. A closing session drops
    // the message silently; a connection that is gone (or a cancelled wait) is ConnectionGone.
    boost::asio::awaitable<Commands::SendResult> SendAsync(Protocol::IMessage message) override;
    boost::asio::awaitable<Commands::SendResult> SendAsync(Protocol::IMessage message,
                                                           Async::CancellationToken cancellation) override;

    const Registry::ConnectionId& ConnectionId() const noexcept override { return connectionId_; }
    std::string ExtensionId() const override { return extensionId_; }
    // The browser instance id that HELLO or PAIR_HELLO declared.
    std::optional<std::string> BrowserId() const;
    // BrowserId while Challenged, Authenticated or Ready; a pairing session claims no browser.
    std::optional<std::string> AuthBrowserId() const;
    // The protocol version HELLO declared; 0 before, and for a pairing session.
    std::int64_t Protocol() const override { return protocol_.load(); }
    // REGISTER_BROWSER's ledgerEpoch, kept from protocol 4 on.
    std::optional<std::string> LedgerEpoch() const override;
    SessionState State() const noexcept { return state_.load(); }
    // The close code this session sent through CloseAsync, if any.
    std::optional<std::uint16_t> CloseCodeSent() const noexcept;

    // "relay" for an extension id beginning with "relay:", else "local".
    static std::string_view Via(std::string_view extensionId) noexcept;
    // Whether PONG carries the upload folder: a ready local session of protocol 13 or later.
    static bool CarriesUploadDir(bool ready, std::int64_t protocol, std::string_view extensionId);
    // READY's bridgeVersion: `version` for a local session of protocol 14 or later when a READY
    // carrying it is valid; nothing otherwise.
    static std::optional<std::string> BridgeVersionFor(std::string_view version, std::int64_t protocol,
                                                       std::string_view extensionId);
    // The answer to REC_SAVE: the store's verdict for a local session when there is a store, else
    // PERMISSION_DENIED "recordings stay on this PC".
    static Protocol::RecSaved SaveAnswer(std::string_view extensionId, const Protocol::Recording& recording,
                                         IRecordingSaver* store);
    // How often the watchdog looks: the smallest of the three time-outs over 10, within 10 ms .. 1 s.
    static Platform::Clock::Duration WatchdogPeriod(const Config::BridgeOptions& options);

private:
    using Nonce = std::array<std::uint8_t, 16>;
    using SteadyTime = Platform::Clock::SteadyTime;

    boost::asio::awaitable<void> ReceiveLoopAsync();
    boost::asio::awaitable<void> HandleAsync(const Protocol::ParseResult& result);
    boost::asio::awaitable<void> HandleHelloAsync(const Protocol::Hello& hello);
    boost::asio::awaitable<void> HandleAuthAsync(const Protocol::Auth& auth);
    boost::asio::awaitable<void> HandleRegisterAsync(const Protocol::RegisterBrowser& registration);
    boost::asio::awaitable<void> HandlePairHelloAsync(const Protocol::PairHello& hello);
    boost::asio::awaitable<void> HandlePairConfirmAsync(const Protocol::PairConfirm& confirm);
    boost::asio::awaitable<void> HandleRecSaveAsync(const Protocol::RecSave& save);
    boost::asio::awaitable<void> FailAuthAsync();
    // The nonce of a HELLO or PAIR_HELLO when it is well formed and has not been used before,
    // recording the browser the session speaks for; nothing otherwise.
    std::optional<Protocol::AuthCrypto::Bytes> TakeHello(std::string_view extNonce, const std::string& browserId);
    boost::asio::awaitable<void> WatchdogAsync();
    boost::asio::awaitable<void> SendCloseAsync(std::uint16_t code);
    // Sends the session's own answer. A connection that is gone ends the session (it raises the
    // cancellation error, which ends the run quietly); an answer that breaks a rule raises
    // Protocol::InvalidOperationError.
    boost::asio::awaitable<void> ReplyAsync(Protocol::IMessage message);
    void CleanUp();

    // Under the session lock: sets the closing flag; false when it was set already.
    bool TryStartClosing();
    bool IsClosing() const;
    // Fires the session's cancellation CloseAbortDelay from now (once).
    void ArmAbort();
    void ReleaseHandshakeSlot();
    // The stored pairing of BrowserId is still the one HELLO found: same extension id, same secret.
    bool SamePairing() const;
    void Received();

    const std::shared_ptr<ISessionSocket> socket_;
    const ExtensionServices services_;
    const std::shared_ptr<spdlog::logger> log_;
    const Registry::ConnectionId connectionId_;
    const std::string extensionId_;
    const SteadyTime startedAt_;

    Async::AsyncLock sendLock_;
    Async::CancellationToken::Source cancellation_;
    Async::CancellationToken::Registration abortOnCancel_;
    Async::AsyncSignal watchdogEnded_;
    std::atomic<bool> started_{false};
    std::atomic<bool> abortArmed_{false};

    // The session lock: the closing flag against registration, and the texts other threads read.
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::optional<std::string> browserId_;
    std::optional<std::string> ledgerEpoch_;
    std::unique_ptr<Async::AsyncDelay> abortTimer_;

    std::atomic<SessionState> state_{SessionState::New};
    std::atomic<std::int64_t> protocol_{0};
    std::atomic<bool> handshakeSlot_{false};
    std::atomic<bool> ready_{false};
    std::atomic<std::int32_t> closeSent_{-1};
    std::atomic<std::int32_t> closeReceived_{-1};
    std::atomic<SteadyTime::rep> lastReceived_;
    std::atomic<SteadyTime::rep> pairingStartedAt_{0};

    // Handshake material, touched only by the receive loop; the secret is wiped once it has served.
    Pairing::SecretBytes secret_;
    Nonce extNonce_{};
    Nonce bridgeNonce_{};
};

} // namespace Tovra::Bridge::Extension
