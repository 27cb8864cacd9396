/*
 * Decides what an extension session does next from facts the driver passes in, and does no I/O. A
 * read goes through OnFrame; a Parse decision leads to Route, which names the step for the message
 * kind, and the matching On... method then checks the looked-up facts and moves state_ forward.
 * OnTick supplies the time-outs from the clock marks these calls leave. Once a close is under way
 * in either direction, Closing() makes later messages and ticks yield nothing.
 */
#include "Extension/SessionMachine.hpp"

#include "Protocol/ProtocolInfo.hpp"

#include <algorithm>

namespace Tovra::Bridge::Extension {

SessionMachine::SessionMachine(Limits limits, SteadyTime startedAt)
    : limits_(limits), startedAt_(startedAt), lastReceived_(startedAt) {}

std::size_t SessionMachine::ReadLimit() const noexcept {
    // Relies on the numeric order of SessionState: Pairing (2) and Paired (3) lie below
    // Authenticated (4), so a pairing session keeps the 65536-byte limit to its end.
    return state_ < SessionState::Authenticated ? HandshakeMessageLimit : limits_.MaxMessageBytes;
}

std::size_t SessionMachine::HeldLimit() const noexcept {
    return state_ < SessionState::Authenticated ? HandshakeMessageLimit : limits_.MaxHeldBytes;
}

std::optional<std::uint16_t> SessionMachine::OnStart(bool handshakeSlot) const {
    if (!handshakeSlot) {
        return CloseCode::TryAgainLater;
    }
    return std::nullopt;
}

Decision SessionMachine::OnFrame(FrameKind frame, SteadyTime now, std::optional<std::uint16_t> closeCode) {
    switch (frame) {
    case FrameKind::Ended:
        return {Step::Stop};
    case FrameKind::Violation:
        // Nothing more can be read: the connection just ends.
        return {Step::Abort};
    case FrameKind::CloseReceived:
        // Kept even when the daemon closed first, so CloseReceived() reports the extension's code
        // in both cases.
        closeReceived_ = closeCode;
        if (Closing()) {
            return {Step::Stop};
        }
        answeringClose_ = true;
        return {Step::AnswerClose, CloseCode::Normal};
    case FrameKind::TooBig:
    case FrameKind::NotText:
    case FrameKind::Text:
        break;
    }
    // Comes before the size and type checks, so a bad message that arrives during a close is
    // dropped and does not ask for a second close.
    if (Closing()) {
        return {Step::Nothing};
    }
    if (frame == FrameKind::TooBig) {
        return Decision::Close(CloseCode::MessageTooBig);
    }
    if (frame == FrameKind::NotText) {
        return Decision::Close(CloseCode::ProtocolViolation);
    }
    // Only text messages within the limit push the idle time-out back, and they do so before
    // parsing, whatever they contain.
    lastReceived_ = now;
    return {Step::Parse};
}

Decision SessionMachine::Route(std::string_view kind, bool recSaveSupported) const {
    // Taken ahead of the state switch, so PING is answered in every state and never moves the
    // session on.
    if (kind == "PING") {
        return {Step::Pong};
    }
    switch (state_) {
    case SessionState::New:
        if (kind == "HELLO") {
            return {Step::Hello};
        }
        if (kind == "PAIR_HELLO") {
            return {Step::PairHello};
        }
        break;
    case SessionState::Challenged:
        if (kind == "AUTH") {
            return {Step::Auth};
        }
        break;
    case SessionState::Authenticated:
        if (kind == "REGISTER_BROWSER") {
            return {Step::Register};
        }
        break;
    case SessionState::Pairing:
        if (kind == "PAIR_CONFIRM") {
            return {Step::PairConfirm};
        }
        if (kind == "PAIR_MISMATCH") {
            return {Step::PairMismatch};
        }
        break;
    case SessionState::Paired:
        break;
    case SessionState::Ready:
        if (kind == "PAGE_UPSERT") {
            return {Step::PageUpsert};
        }
        if (kind == "PAGE_REMOVED") {
            return {Step::PageRemoved};
        }
        if (Protocol::ProtocolInfo::IsAnswerKind(kind)) {
            return {Step::Answer};
        }
        if (kind == "REC_SAVE" && recSaveSupported) {
            return {Step::SaveRecording};
        }
        break;
    }
    // Reached by each kind its state does not take, for example AUTH while New, or REC_SAVE at a
    // protocol version without it.
    return Decision::Close(CloseCode::ProtocolViolation);
}

// The first failed check decides the answer, and state_ changes only after all have passed, so a
// refused HELLO leaves the session in New.
std::optional<Decision> SessionMachine::OnHello(std::int64_t protocol, const HelloFacts& facts) {
    if (!facts.ProtocolSupported) {
        return Decision::Close(CloseCode::UnsupportedProtocol);
    }
    if (!facts.Paired) {
        return Decision::Close(CloseCode::NotPaired);
    }
    if (!facts.NonceFresh) {
        return Decision{Step::FailAuth};
    }
    protocol_ = protocol;
    state_ = SessionState::Challenged;
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnPairHello(const HelloFacts& facts, SteadyTime now) {
    if (!facts.ProtocolSupported) {
        return Decision::Close(CloseCode::UnsupportedProtocol);
    }
    if (!facts.NonceFresh) {
        return Decision{Step::FailAuth};
    }
    // The pairing time-out counts from here, not from the start of the connection.
    pairingStartedAt_ = now;
    state_ = SessionState::Pairing;
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnAuth(const AuthFacts& facts) {
    // The proof is judged first because Nonce says nothing without a valid one: it then keeps its
    // default, Fresh.
    if (!facts.ProofValid || facts.Nonce == NonceUse::Replayed) {
        return Decision{Step::FailAuth};
    }
    if (facts.Nonce == NonceUse::Full) {
        return Decision::Close(CloseCode::TryAgainLater);
    }
    state_ = SessionState::Authenticated;
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnRegister(bool registered) {
    if (!registered) {
        return Decision::Close(CloseCode::AuthFailed);
    }
    state_ = SessionState::Ready;
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnJoin(bool joined) {
    if (!joined) {
        return Decision::Close(CloseCode::TryAgainLater);
    }
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnConfirm(Pairing::ConfirmResult result) {
    switch (result) {
    case Pairing::ConfirmResult::NoProof:
        return Decision::Close(CloseCode::ProtocolViolation);
    // The session stays in Pairing, where Route still takes PAIR_CONFIRM and PAIR_MISMATCH.
    case Pairing::ConfirmResult::Answered:
        break;
    case Pairing::ConfirmResult::Stored:
        state_ = SessionState::Paired;
        break;
    }
    return std::nullopt;
}

std::optional<Decision> SessionMachine::OnMismatch(bool taken) {
    if (!taken) {
        return Decision::Close(CloseCode::ProtocolViolation);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> SessionMachine::OnTick(SteadyTime now) const {
    if (Closing()) {
        return std::nullopt;
    }
    // Measured from the start of the session, so neither HELLO nor a stream of PINGs extends it.
    if ((state_ == SessionState::New || state_ == SessionState::Challenged) &&
        now - startedAt_ >= limits_.HandshakeTimeout) {
        return CloseCode::HandshakeTimedOut;
    }
    // Paired stays under the same limit, as no message leads out of that state. When the idle
    // time-out is due as well, this code wins.
    if ((state_ == SessionState::Pairing || state_ == SessionState::Paired) &&
        now - pairingStartedAt_ >= limits_.PairingTimeout) {
        return CloseCode::HandshakeTimedOut;
    }
    if (now - lastReceived_ >= limits_.IdleTimeout) {
        return CloseCode::IdleTimedOut;
    }
    return std::nullopt;
}

// Also false while the extension's own close is being answered; closeSent_ then stays empty.
bool SessionMachine::StartClose(std::uint16_t code) {
    if (Closing()) {
        return false;
    }
    closeSent_ = code;
    return true;
}

SessionMachine::Duration SessionMachine::WatchdogPeriod(const Limits& limits) {
    const Duration smallest = std::min({limits.HandshakeTimeout, limits.IdleTimeout, limits.PairingTimeout});
    // With time-outs of 5 s, 60 s and 120 s this gives 500 ms; a smallest of 50 ms would give 5 ms
    // and is raised to 10 ms, and one of 30 s is cut from 3 s to 1 s.
    return std::clamp<Duration>(smallest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

} // namespace Tovra::Bridge::Extension
