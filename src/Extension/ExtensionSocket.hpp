#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Async/Wakeup.hpp"
#include "Commands/ICommandLink.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Extension/ISessionSocket.hpp"
#include "Extension/SessionMachine.hpp"
#include "Pairing/IPairPeer.hpp"
#include "Pairing/SecretBytes.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Registry/ConnectionId.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Extension {

// One session between the daemon and one browser extension over one WebSocket: the handshake
// (authentication by the pairing secret, or pairing through the coordinator), registration of the
// browser and its pages, PING, command answers for the command book, saved recordings, and the end
// with a close code that says why. The only place where the daemon reads from or writes to an
// extension. Its decisions are the SessionMachine's; this class drives it with the socket, the
// clock and the daemon's services.
//
// Threads: the session's state belongs to its own coroutines (reader, writer and watchdog, run as
// one expression on the socket's executor). Other code (the command book, the pairing coordinator,
// the stop hook, a newer session of the same browser) reaches it through Send and Close, which
// post into that executor. Frames leave through one write queue drained by the writer, so a message
// is always one whole frame and the close frame never interleaves one. A session closes at most
// once; once closing, nothing but that first close frame is written and the browser cannot be
// registered.
//
// Holding: what waits to be written to the extension (queued, on its way, or held by the
// transport) is counted as the memory it costs. Past the pause mark the session stops reading from
// the extension until that has drained to the resume mark, so that a peer which floods and does
// not read leaves its flood in its own socket; past the held limit (which only the daemon's own
// commands can reach then) the connection is torn down.
//
// Ending: a close (by the daemon or the extension) tears the connection down CloseAbortDelay after
// it began, so neither a write stuck behind a peer that stopped reading nor an extension that never
// answers can hold the session. The socket's upkeep (its keep-alive, a relay stream's writer) runs
// beside the session and ends with it.
//
// Build it with std::make_shared, run it once with RunAsync and keep it until RunAsync has ended.
class ExtensionSocket final : public Commands::ICommandLink,
                              public Pairing::IPairPeer,
                              public std::enable_shared_from_this<ExtensionSocket> {
public:
    static constexpr std::size_t HandshakeMessageLimit = SessionMachine::HandshakeMessageLimit;
    // Time after the start of a close after which the session tears the connection down.
    static constexpr std::chrono::seconds CloseAbortDelay{2};

    // Builds the session in New with a fresh ConnectionId. `extensionId`: the 32 letters of a local
    // extension's origin, or "relay:" + relay id. std::invalid_argument without a socket or a
    // required service.
    ExtensionSocket(std::shared_ptr<ISessionSocket> socket, std::string extensionId, ExtensionServices services);
    ~ExtensionSocket() override;

    // Runs the session until it has ended and is cleaned up. A WebSocket failure or a cancellation
    // ends it quietly (a cancellation tears the connection down); any other failure (a message of
    // ours that breaks a rule, a store that could not be written) ends it too and is raised
    // afterwards. Call once.
    boost::asio::awaitable<void> RunAsync();

    // Closes the session with `code` (no reason text); only the first close acts. Does not wait.
    void Close(std::uint16_t code) override;
    // Tears the connection down at once: the reader, the watchdog and pending writes end.
    void Abort() noexcept;

    // Queues one message as one text frame. Serialises (and so validates) first: a message that
    // breaks a rule is refused before anything is queued. A session that is closing or has ended
    // drops the message.
    Commands::SendResult Send(const Protocol::IMessage& message) override;

    // Where the session runs: its socket's executor.
    boost::asio::any_io_executor Executor() const { return socket_->GetExecutor(); }

    const Registry::ConnectionId& ConnectionId() const noexcept override { return connectionId_; }
    std::string ExtensionId() const override { return extensionId_; }
    // The protocol version HELLO declared; 0 before, and for a pairing session. Fixed before the
    // link is reported ready.
    std::int64_t Protocol() const override { return protocol_; }
    // REGISTER_BROWSER's ledgerEpoch, kept from protocol 4 on; fixed before the link is reported ready.
    std::optional<std::string> LedgerEpoch() const override { return ledgerEpoch_; }
    // Copies for observers on other threads.
    SessionState State() const noexcept { return publishedState_.load(); }
    // The close code this session sent through Close, if any.
    std::optional<std::uint16_t> CloseCodeSent() const noexcept;
    // The browser HELLO declared, while Challenged, Authenticated or Ready; a pairing session
    // claims no browser.
    std::optional<std::string> AuthBrowserId() const;

    // On the session's executor only (tests look through it): what the session holds for the
    // extension, counted as ISessionSocket::UnsentBytes counts, and whether it has stopped reading
    // from the extension until that drains.
    std::size_t HeldBytes() const noexcept { return outboxBytes_ + writingBytes_ + socket_->UnsentBytes(); }
    bool ReadingPaused() const noexcept { return readingPaused_; }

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
    // How often the watchdog looks (SessionMachine::WatchdogPeriod of the options).
    static Platform::Clock::Duration WatchdogPeriod(const Config::BridgeOptions& options);

private:
    using Nonce = std::array<std::uint8_t, 16>;
    using SteadyTime = Platform::Clock::SteadyTime;

    // The reader, the writer and the watchdog; the connection is torn down once they have ended.
    boost::asio::awaitable<void> SessionAsync();
    // The socket's upkeep (ISessionSocket::RunAsync), owned by the session: awaited before it ends.
    boost::asio::awaitable<void> UpkeepAsync();
    boost::asio::awaitable<void> ReaderAsync();
    boost::asio::awaitable<void> PauseReadingAsync();
    boost::asio::awaitable<void> WriterAsync();
    boost::asio::awaitable<void> WatchdogAsync();
    // Acts on one decision; false when the reader stops.
    boost::asio::awaitable<bool> ActAsync(Decision decision);
    boost::asio::awaitable<void> HandleAsync(const Protocol::IMessage& message);
    std::optional<Decision> HandleHello(const Protocol::Hello& hello);
    std::optional<Decision> HandleAuth(const Protocol::Auth& auth);
    std::optional<Decision> HandleRegister(const Protocol::RegisterBrowser& registration);
    std::optional<Decision> HandlePairHello(const Protocol::PairHello& hello);
    void HandleAnswer(const Protocol::IMessage& message);
    // The nonce of a HELLO or PAIR_HELLO when it is well formed and has not been used before.
    std::optional<Protocol::AuthCrypto::Bytes> FreshNonce(std::string_view extNonce) const;
    // The stored pairing of the browser is still the one HELLO found: same extension id, same secret.
    bool SamePairing() const;
    void ReleaseHandshakeSlot();

    // The session's own answer, queued; one that breaks a rule is a fault of this program and
    // raises Protocol::InvalidOperationError.
    void Reply(const Protocol::IMessage& message);
    void Queue(std::string text);
    // Drops the peer when the session holds more for it than the state allows; false then.
    bool WithinHeldLimit();
    // On the executor: the first close wins.
    void CloseNow(std::uint16_t code);
    void QueueClose(std::uint16_t code);
    void AbortNow();
    void Publish();
    void CleanUp();
    // The browser a log line names: the session's once it was ready, else "-". Before that the id
    // is only what the peer claimed, and a stranger could write a paired browser's id into the log.
    std::string LoggedBrowserId() const;

    const std::shared_ptr<ISessionSocket> socket_;
    const ExtensionServices services_;
    const std::shared_ptr<spdlog::logger> log_;
    const Registry::ConnectionId connectionId_;
    const std::string extensionId_;
    bool started_ = false;

    // Touched on the session's executor only.
    SessionMachine machine_;
    std::vector<std::string> outbox_;
    // Counted as memory: each frame's bytes and ISessionSocket::QueuedMessageOverhead.
    std::size_t outboxBytes_ = 0;
    std::size_t writingBytes_ = 0; // the batch the writer has on its way
    bool readingPaused_ = false;
    // Whether a frame has come in since the last frame went out in place (see Queue).
    bool heardSinceInPlace_ = true;
    std::optional<std::uint16_t> closeFrame_; // the close frame the writer sends after the outbox
    bool readerDone_ = false;
    bool ended_ = false;
    bool aborted_ = false;
    bool handshakeSlot_ = false;
    std::optional<SteadyTime> abortAt_;
    // Written once, before the state that shows it to AuthBrowserId is published.
    std::optional<std::string> browserId_;
    std::exception_ptr failure_;
    // Ends the pause after a failed handshake when the connection is torn down, and a pause in
    // reading when a write has ended or the session closes.
    Async::Wakeup readerWake_;
    Async::Wakeup writerWake_;
    Async::Wakeup watchdogWake_;
    // Handshake material; the secret is wiped once it has served.
    Pairing::SecretBytes secret_;
    Nonce extNonce_{};
    Nonce bridgeNonce_{};

    // Set on the executor before the command book learns of the link (its lock publishes them).
    std::int64_t protocol_ = 0;
    std::optional<std::string> ledgerEpoch_;

    std::atomic<SessionState> publishedState_{SessionState::New};
    std::atomic<std::int32_t> publishedClose_{-1};
};

} // namespace Tovra::Bridge::Extension
