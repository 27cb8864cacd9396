#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Extension/NonceCache.hpp"
#include "Pairing/IPairingCoordinator.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Extension {

// Where a session stands. It only moves forward: New, Challenged, Authenticated, Ready (the
// authentication road) or New, Pairing, Paired (the pairing road).
enum class SessionState {
    New = 0,           // HELLO, PAIR_HELLO, PING
    Challenged = 1,    // AUTH, PING
    Pairing = 2,       // PAIR_CONFIRM, PAIR_MISMATCH, PING
    Paired = 3,        // PING
    Authenticated = 4, // REGISTER_BROWSER, PING
    Ready = 5,         // PING, PAGE_UPSERT, PAGE_REMOVED, the answer kinds, REC_SAVE
};

// The close codes a session sends.
namespace CloseCode {
constexpr std::uint16_t Normal = 1000;
constexpr std::uint16_t GoingAway = 1001;
constexpr std::uint16_t MessageTooBig = 1009;
constexpr std::uint16_t TryAgainLater = 1013;
constexpr std::uint16_t AuthFailed = 4001;
constexpr std::uint16_t UnsupportedProtocol = 4002;
constexpr std::uint16_t HandshakeTimedOut = 4003;
constexpr std::uint16_t ProtocolViolation = 4004;
constexpr std::uint16_t NotPaired = 4005;
constexpr std::uint16_t IdleTimedOut = 4006;
constexpr std::uint16_t Replaced = 4007;
} // namespace CloseCode

// What the read of one WebSocket message gave.
enum class FrameKind {
    Text,          // a text message of well-formed UTF-8
    NotText,       // binary, or text that is not UTF-8
    TooBig,        // longer than ReadLimit
    CloseReceived, // the extension's close frame
    Violation,     // the extension broke the framing
    Ended,         // nothing more to read
};

// What a session does next. `Code` is the close code for Close.
enum class Step {
    Nothing,     // the message was taken (or dropped while closing); read on
    Parse,       // a text message to parse and route
    Close,       // close with Code, read on until the extension's close frame
    AnswerClose, // the extension closed: close with 1000 (unless closing already), then stop reading
    Abort,       // tear the connection down, stop reading
    Stop,        // stop reading
    FailAuth,    // pause for the failure delay, then close with 4001
    // Message kinds taken in the current state:
    Pong,
    Hello,
    PairHello,
    Auth,
    Register,
    PairConfirm,
    PairMismatch,
    PageUpsert,
    PageRemoved,
    Answer,
    SaveRecording,
};

struct Decision {
    Step Do = Step::Nothing;
    std::uint16_t Code = 0;

    static Decision Close(std::uint16_t code) { return {Step::Close, code}; }
    friend bool operator==(const Decision&, const Decision&) = default;
};

// What the session looked up for HELLO or PAIR_HELLO.
struct HelloFacts {
    bool ProtocolSupported = false;
    // HELLO only: a pairing for the browser exists and was made by this extension.
    bool Paired = false;
    // The nonce is well formed and has not been used.
    bool NonceFresh = false;
};

// What the session looked up for AUTH: the proof, and the pairing still the one HELLO found. The
// nonce is taken (NonceCache::TryUse) only for a valid proof.
struct AuthFacts {
    bool ProofValid = false;
    NonceUse Nonce = NonceUse::Fresh;
};

// The decisions of one extension session, without any I/O: the driver (ExtensionSocket) reads,
// looks things up, and asks; the machine keeps the state, the clock marks, and the close codes,
// and says what to do: which kinds each state takes, the close code for every way a session goes
// wrong, the handshake rules and the time-outs. Every call runs on the session's executor.
class SessionMachine {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    struct Limits {
        Duration HandshakeTimeout{};
        Duration IdleTimeout{};
        Duration PairingTimeout{};
        // Largest text message once Authenticated (the handshake allows HandshakeMessageLimit).
        std::size_t MaxMessageBytes = 0;
        // The most the session holds for the extension once Authenticated (the handshake holds at
        // most HandshakeMessageLimit), as memory: a peer that stops reading is dropped rather than
        // followed without bound.
        std::size_t MaxHeldBytes = DefaultMaxHeldBytes;
    };

    // Largest text message before Authenticated, and the most the session holds for the
    // extension then: its answers are a few hundred bytes.
    static constexpr std::size_t HandshakeMessageLimit = 65536;
    // Room for the largest command the daemon sends (twenty network rules, each with a mock body
    // of up to 1.3 MB) several times over.
    static constexpr std::size_t DefaultMaxHeldBytes = 64 * 1024 * 1024;

    SessionMachine(Limits limits, SteadyTime startedAt);

    [[nodiscard]] SessionState State() const noexcept { return state_; }
    [[nodiscard]] bool Closing() const noexcept { return closeSent_.has_value() || answeringClose_; }
    [[nodiscard]] std::optional<std::uint16_t> CloseSent() const noexcept { return closeSent_; }
    [[nodiscard]] std::optional<std::uint16_t> CloseReceived() const noexcept { return closeReceived_; }
    // The protocol version HELLO declared; 0 before, and for a pairing session.
    [[nodiscard]] std::int64_t Protocol() const noexcept { return protocol_; }

    // The size limit for the next read.
    [[nodiscard]] std::size_t ReadLimit() const noexcept;
    // The most the session may hold for the extension: frames queued, on their way, or held by the
    // transport, counted as the memory they cost (ISessionSocket::QueuedMessageOverhead). Past it
    // the peer is dropped (the protocol has no close code for it, and a close frame would wait
    // behind what the peer does not read).
    [[nodiscard]] std::size_t HeldLimit() const noexcept;
    // Past this much held for the extension the session stops reading from it, and reads again
    // once it has drained to ResumeMark: an extension that sends and does not read what it is
    // answered then floods its own socket, not the daemon's memory. Half the held limit, so that
    // the largest single command never pauses a reader, while replies to a flood of small
    // messages never reach the limit.
    [[nodiscard]] std::size_t PauseMark() const noexcept { return HeldLimit() / 2; }
    [[nodiscard]] std::size_t ResumeMark() const noexcept { return HeldLimit() / 4; }

    // A session turned away at its start (no handshake slot free) closes with 1013.
    [[nodiscard]] std::optional<std::uint16_t> OnStart(bool handshakeSlot) const;

    // The read gave `frame` at `now` (`closeCode`: the extension's code for CloseReceived).
    Decision OnFrame(FrameKind frame, SteadyTime now, std::optional<std::uint16_t> closeCode = std::nullopt);
    // A message that did not parse or broke a rule.
    static Decision OnUnreadable() { return Decision::Close(CloseCode::ProtocolViolation); }
    // The parsed message's kind: the step that takes it in this state, or 4004. `recSaveSupported`:
    // REC_SAVE exists at the session's protocol version.
    [[nodiscard]] Decision Route(std::string_view kind, bool recSaveSupported) const;

    // The handshake steps: a verdict when the message is turned away; nothing when it is taken, and
    // then the state has moved on (the driver sends CHALLENGE, ACCEPT, READY or joins the pairing).
    std::optional<Decision> OnHello(std::int64_t protocol, const HelloFacts& facts);
    std::optional<Decision> OnPairHello(const HelloFacts& facts, SteadyTime now);
    std::optional<Decision> OnAuth(const AuthFacts& facts);
    // REGISTER_BROWSER: `registered` is false when the pairing changed since HELLO (4001).
    std::optional<Decision> OnRegister(bool registered);
    // The coordinator's answers.
    static std::optional<Decision> OnJoin(bool joined);
    std::optional<Decision> OnConfirm(Pairing::ConfirmResult result);
    static std::optional<Decision> OnMismatch(bool taken);

    // The close code the watchdog closes with at `now`, if any.
    [[nodiscard]] std::optional<std::uint16_t> OnTick(SteadyTime now) const;

    // The daemon closes with `code`: true for the first close only, which the driver then writes.
    bool StartClose(std::uint16_t code);

    // How often the watchdog looks: the smallest of the three time-outs over 10, within 10 ms .. 1 s.
    static Duration WatchdogPeriod(const Limits& limits);

private:
    Limits limits_;
    SessionState state_ = SessionState::New;
    std::int64_t protocol_ = 0;
    SteadyTime startedAt_;
    SteadyTime lastReceived_;
    SteadyTime pairingStartedAt_{};
    std::optional<std::uint16_t> closeSent_;
    std::optional<std::uint16_t> closeReceived_;
    bool answeringClose_ = false;
};

} // namespace Tovra::Bridge::Extension
