/*
 * Runs one extension connection from its start to its clean-up. A reader turns each frame into a
 * decision of the state machine, and the handlers gather facts, ask the machine for a verdict and
 * carry it out; a writer drains the outbox and sends the close frame last; a watchdog enforces the
 * time limits. They share the queue, the byte counts and the close and abort flags without a lock,
 * so that state must be touched on the socket's executor: Send, Close and Abort dispatch there.
 * Clean-up withdraws the session from the hub, the registry, the book and the coordinator.
 */
#include "Extension/ExtensionSocket.hpp"

#include "Async/Cancelled.hpp"
#include "Config/BridgeVersion.hpp"
#include "Logging/Logging.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

namespace Tovra::Bridge::Extension {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Protocol::AuthCrypto;
using Protocol::ProtocolInfo;

namespace {

std::int32_t memberMinimum(std::string_view kind, std::string_view member) {
    return ProtocolInfo::MemberMinimums().at(kind).at(member);
}

std::string codeText(std::optional<std::uint16_t> code) { return code ? std::to_string(*code) : std::string("none"); }

void requireService(bool present, const char* name) {
    if (!present) {
        throw std::invalid_argument(std::string(name) + " is required");
    }
}

std::shared_ptr<ISessionSocket> requireSocket(std::shared_ptr<ISessionSocket> socket) {
    requireService(socket != nullptr, "socket");
    return socket;
}

// A negative MaxMessageBytes becomes 0 before the cast; cast directly, -1 would turn into the
// largest std::size_t and lift the limit.
SessionMachine::Limits limitsOf(const Config::BridgeOptions& options,
                                std::size_t maxHeldBytes = SessionMachine::DefaultMaxHeldBytes) {
    return {options.HandshakeTimeout, options.IdleTimeout, options.PairingTimeout,
            static_cast<std::size_t>(std::max<std::int32_t>(options.MaxMessageBytes, 0)), maxHeldBytes};
}

FrameKind frameKindOf(const Net::WebSocketReadResult& result) {
    if (std::holds_alternative<Net::WebSocketEnded>(result)) {
        return FrameKind::Ended;
    }
    if (std::holds_alternative<Net::WebSocketProtocolError>(result)) {
        return FrameKind::Violation;
    }
    if (std::holds_alternative<Net::WebSocketCloseReceived>(result)) {
        return FrameKind::CloseReceived;
    }
    if (std::holds_alternative<Net::WebSocketTooBig>(result)) {
        return FrameKind::TooBig;
    }
    const auto& message = std::get<Net::WebSocketMessage>(result);
    // A text frame with broken UTF-8 gets the same kind as a binary one, so no payload that
    // reaches the JSON parser is malformed UTF-8.
    if (message.Type != Net::WebSocketMessageType::Text || !Protocol::IsWellFormedUtf8(message.Payload)) {
        return FrameKind::NotText;
    }
    return FrameKind::Text;
}

} // namespace

ExtensionSocket::ExtensionSocket(std::shared_ptr<ISessionSocket> socket, std::string extensionId,
                                 ExtensionServices services)
    : socket_(requireSocket(std::move(socket))), services_(std::move(services)),
      log_(Logging::Get("Tovra.Bridge.Hosting.ExtensionSocket")), connectionId_(Registry::NewConnectionId()),
      extensionId_(std::move(extensionId)),
      machine_(services_.Options ? limitsOf(*services_.Options, services_.MaxHeldBytes) : SessionMachine::Limits{},
               services_.Clock ? services_.Clock->Now() : SteadyTime{}),
      readerWake_(services_.Clock), writerWake_(services_.Clock), watchdogWake_(services_.Clock) {
    // The machine is built with default limits when Options is missing and a default time when
    // Clock is, so control reaches these checks and the exception names the service that is
    // absent.
    requireService(services_.Options != nullptr, "options");
    requireService(services_.Clock != nullptr, "clock");
    requireService(services_.Pairings != nullptr, "pairings");
    requireService(services_.Nonces != nullptr, "nonces");
    requireService(services_.Hub != nullptr, "hub");
    requireService(services_.Browsers != nullptr, "browsers");
    requireService(services_.Book != nullptr, "book");
}

ExtensionSocket::~ExtensionSocket() {
    Protocol::Wipe(extNonce_);
    Protocol::Wipe(bridgeNonce_);
}

std::optional<std::uint16_t> ExtensionSocket::CloseCodeSent() const noexcept {
    // -1 stands for no close, a value no 16-bit code can take, so one published number holds both
    // the code and its absence.
    const auto code = publishedClose_.load();
    return code < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code));
}

std::optional<std::string> ExtensionSocket::AuthBrowserId() const {
    // HELLO and PAIR_HELLO set browserId_ from what the peer claims, so its presence alone is not
    // enough; the published state decides. That state is published after browserId_ was written.
    switch (publishedState_.load()) {
    case SessionState::Challenged:
    case SessionState::Authenticated:
    case SessionState::Ready:
        return browserId_;
    default:
        return std::nullopt;
    }
}

std::string_view ExtensionSocket::Via(std::string_view extensionId) noexcept {
    return extensionId.starts_with("relay:") ? "relay" : "local";
}

bool ExtensionSocket::CarriesUploadDir(bool ready, std::int64_t protocol, std::string_view extensionId) {
    static const auto minimum = memberMinimum("PONG", "uploadDir");
    return ready && protocol >= minimum && Via(extensionId) == "local";
}

std::optional<std::string> ExtensionSocket::BridgeVersionFor(std::string_view version, std::int64_t protocol,
                                                             std::string_view extensionId) {
    static const auto minimum = memberMinimum("READY", "bridgeVersion");
    if (protocol < minimum || Via(extensionId) != "local") {
        return std::nullopt;
    }
    // The version is tried in a READY of its own first, so text the protocol's rules reject leaves
    // the field out instead of producing an invalid frame.
    Protocol::Ready ready{std::string(version)};
    if (Protocol::ProtocolValidation::FirstViolation(ready)) {
        return std::nullopt;
    }
    return std::move(ready.BridgeVersion);
}

// Error starts empty and stays so when Save returns none, which is how the extension learns of
// success. A relay session is refused even when a store exists.
Protocol::RecSaved ExtensionSocket::SaveAnswer(std::string_view extensionId, const Protocol::Recording& recording,
                                               IRecordingSaver* store) {
    Protocol::RecSaved answer{recording.RecordingId, std::nullopt};
    if (Via(extensionId) == "local" && store != nullptr) {
        answer.Error = store->Save(recording);
    } else {
        answer.Error = Protocol::TovraError{Protocol::ErrorCode::PermissionDenied, "recordings stay on this PC", false};
    }
    return answer;
}

Platform::Clock::Duration ExtensionSocket::WatchdogPeriod(const Config::BridgeOptions& options) {
    return SessionMachine::WatchdogPeriod(limitsOf(options));
}

// ---- Running -------------------------------------------------------------------------------

asio::awaitable<void> ExtensionSocket::RunAsync() {
    if (std::exchange(started_, true)) {
        throw std::logic_error("a session runs once");
    }
    auto self = shared_from_this();
    // The hub must know the session before it takes a slot: a newcomer that displaces it looks it
    // up by id to close it, and would find nothing if the slot came first.
    services_.Hub->Add(self);
    handshakeSlot_ = services_.Hub->TryEnterHandshake(connectionId_);
    if (const auto code = machine_.OnStart(handshakeSlot_)) {
        CloseNow(*code);
    }
    try {
        // The socket's upkeep runs beside the session and ends with the connection, which the
        // session's end tears down: nothing of the session outlives RunAsync.
        co_await (SessionAsync() && UpkeepAsync());
    } catch (const boost::system::system_error&) {
        // Cancelled from outside: the connection is torn down below.
    }
    // Runs after a normal end and after a cancellation alike, and before a reader's failure is
    // rethrown, so that failure cannot leave the session behind in the hub or the registry.
    CleanUp();
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

asio::awaitable<void> ExtensionSocket::SessionAsync() {
    try {
        // The session lasts while the reader reads or the writer has something to write (the close
        // frame last); the watchdog serves until both have ended.
        co_await ((ReaderAsync() && WriterAsync()) || WatchdogAsync());
    } catch (const boost::system::system_error&) {
        // Cancelled from outside.
    }
    // Tears the socket down, which lets UpkeepAsync return; without it the joint wait in RunAsync
    // would not end.
    AbortNow();
}

asio::awaitable<void> ExtensionSocket::UpkeepAsync() {
    std::exception_ptr failure;
    try {
        co_await socket_->RunAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !Async::IsCancelled(failure)) {
        // Without its keep-alive or its writer the connection cannot be trusted to carry on.
        Logging::Write(*log_, Logging::LogLevel::Warning,
                       "extension {BrowserId}: the connection's upkeep failed: {Error}",
                       fmt::arg("BrowserId", LoggedBrowserId()), fmt::arg("Error", Logging::DescribeFailure(failure)));
        AbortNow();
    }
}

std::string ExtensionSocket::LoggedBrowserId() const {
    return machine_.State() == SessionState::Ready && browserId_ ? *browserId_ : std::string("-");
}

void ExtensionSocket::CleanUp() {
    // Set first, so that Queue and CloseNow do nothing if a service called below, or a task
    // dispatched earlier, comes back to this session.
    ended_ = true;
    AbortNow();
    Logging::Write(*log_, Logging::LogLevel::Information,
                   "extension {BrowserId} closed (sent {Sent}, received {Received})",
                   fmt::arg("BrowserId", LoggedBrowserId()), fmt::arg("Sent", codeText(machine_.CloseSent())),
                   fmt::arg("Received", codeText(machine_.CloseReceived())));
    auto self = shared_from_this();
    // CloseNow may have made this call and Disconnect already; repeating them here covers a
    // connection that ended without a close of ours.
    if (browserId_) {
        services_.Book->LinkClosed(*browserId_, self);
    }
    ReleaseHandshakeSlot();
    if (services_.Coordinator) {
        services_.Coordinator->Leave(*this);
    }
    services_.Hub->Remove(*this);
    services_.Browsers->Disconnect(connectionId_);
    outbox_.clear();
    outboxBytes_ = 0;
}

asio::awaitable<void> ExtensionSocket::ReaderAsync() {
    try {
        for (;;) {
            if (HeldBytes() > machine_.PauseMark()) {
                co_await PauseReadingAsync();
            }
            auto result = co_await socket_->ReadMessageAsync(machine_.ReadLimit());
            heardSinceInPlace_ = true;
            const auto* close = std::get_if<Net::WebSocketCloseReceived>(&result);
            auto decision = machine_.OnFrame(frameKindOf(result), services_.Clock->Now(),
                                             close != nullptr ? close->Code : std::nullopt);
            if (decision.Do == Step::Parse) {
                const auto parsed = Protocol::ProtocolJson::Parse(std::get<Net::WebSocketMessage>(result).Payload);
                const auto* ok = parsed.AsOk();
                if (ok == nullptr) {
                    decision = SessionMachine::OnUnreadable();
                } else {
                    // Awaited before the next read, so messages are handled one at a time in the
                    // order they came, and the delay after a failed proof holds back everything
                    // the peer sends next.
                    co_await HandleAsync(ok->Message);
                    continue;
                }
            }
            if (!co_await ActAsync(decision)) {
                break;
            }
        }
    } catch (const boost::system::system_error&) {
        // A WebSocket failure or a cancellation: the session just ends.
    } catch (...) {
        // Kept rather than thrown: the writer can still send what is queued, and RunAsync rethrows
        // it after clean-up.
        failure_ = std::current_exception();
    }
    // With this set the writer ends once its queue and any close frame are out; the wake is needed
    // because it may be asleep with nothing to send.
    readerDone_ = true;
    writerWake_.Wake();
}

// The extension is sent more than it takes (it floods and does not read the answers): nothing more
// is read from it until what waits for it has drained to the resume mark, so that its flood waits
// in its own socket, not in the daemon's memory. A peer that reads drains its queue and is read
// again; one that does not stays unread, and the idle time-out closes it, since nothing it sent
// counts as received meanwhile. A close ends the pause (what arrives then is dropped unanswered),
// and so does the end of the connection.
asio::awaitable<void> ExtensionSocket::PauseReadingAsync() {
    // While this is set WriterAsync wakes the reader after each write, so the loop below measures
    // the held bytes again. Reading stops above the pause mark and starts again at or below the
    // resume mark.
    readingPaused_ = true;
    while (!aborted_ && !machine_.Closing() && HeldBytes() > machine_.ResumeMark()) {
        // Bytes in the outbox or in a write under way are announced by the writer; once both are 0
        // it has no more writes to report, so the socket itself must be watched.
        if (outboxBytes_ + writingBytes_ > 0) {
            co_await readerWake_.WaitAsync(); // the writer's next write ends, or the session closes
        } else {
            // All of it is the transport's: it drains, or the session closes.
            auto drained = socket_->WaitUnsentAtMostAsync(machine_.ResumeMark()) || readerWake_.WaitAsync();
            co_await std::move(drained);
        }
    }
    readingPaused_ = false;
}

// False ends the read loop. A close that this side starts gives true, so the reader keeps on until
// the extension's own close or the end arrives; answering the extension's close gives false, as
// nothing more is to be read.
asio::awaitable<bool> ExtensionSocket::ActAsync(Decision decision) {
    switch (decision.Do) {
    case Step::Stop:
        co_return false;
    case Step::Abort:
        AbortNow();
        co_return false;
    case Step::AnswerClose:
        // The extension closed first, so the frame is queued without StartClose and the withdrawal
        // in CloseNow; CleanUp does that withdrawal.
        QueueClose(decision.Code);
        co_return false;
    case Step::Close:
        CloseNow(decision.Code);
        break;
    case Step::FailAuth: {
        // The reason is not told; every failure costs the same delay, so guessing gains nothing.
        // A connection torn down meanwhile ends the pause.
        const auto until = services_.Clock->Now() + services_.Options->AuthFailureDelay;
        // readerWake_ can fire for other reasons, such as a close queued meanwhile, so the time is
        // tested again after each wait.
        while (!aborted_ && services_.Clock->Now() < until) {
            co_await readerWake_.WaitAsync(until);
        }
        CloseNow(CloseCode::AuthFailed);
        break;
    }
    default:
        break;
    }
    co_return true;
}

asio::awaitable<void> ExtensionSocket::WatchdogAsync() {
    const auto& clock = services_.Clock;
    const auto period = WatchdogPeriod(*services_.Options);
    auto next = clock->Now() + period;
    for (;;) {
        // Before a close: the next look. Once closing: the abort; once aborted, nothing more.
        std::optional<SteadyTime> deadline = abortAt_ ? abortAt_ : std::optional<SteadyTime>(next);
        // max() marks the abort as done: the wait then has no deadline and lasts until the reader
        // and writer have ended and this coroutine is cancelled. Without the mark a past deadline
        // would return at once, over and over.
        if (abortAt_ && *abortAt_ == SteadyTime::max()) {
            deadline.reset();
        }
        co_await watchdogWake_.WaitAsync(deadline);
        const auto now = clock->Now();
        if (abortAt_) {
            if (*abortAt_ != SteadyTime::max() && now >= *abortAt_) {
                abortAt_ = SteadyTime::max();
                AbortNow();
            }
            continue;
        }
        if (now < next) {
            continue;
        }
        // With a period of 5 s, a tick due at 10 and seen at 12 sets next to 15, which keeps the
        // rhythm. Seen at 30 it sets next to 30: one more look follows at once, then 35, rather
        // than one each for 15, 20, 25 and 30.
        next = std::max(next + period, now); // ticks that a jump of the clock skipped are not made up
        if (const auto code = machine_.OnTick(now)) {
            CloseNow(*code);
        }
    }
}

asio::awaitable<void> ExtensionSocket::WriterAsync() {
    try {
        for (;;) {
            while (outbox_.empty() && !closeFrame_ && !readerDone_) {
                co_await writerWake_.WaitAsync();
            }
            if (!outbox_.empty()) {
                // Everything queued meanwhile goes in one write; it is held until the socket took it.
                writingBytes_ = std::exchange(outboxBytes_, 0);
                // The exchange leaves an empty outbox, so frames queued during the write collect
                // for the next one, while writingBytes_ keeps these counted.
                const auto failed = co_await socket_->WriteTextsAsync(std::exchange(outbox_, {}));
                writingBytes_ = 0;
                if (failed) {
                    AbortNow(); // the connection is gone: the reader ends too
                    co_return;
                }
                if (readingPaused_) {
                    readerWake_.Wake();
                }
                continue;
            }
            // Reached with an empty outbox, so the close is the last frame. In other socket states
            // nothing is written, and the writer just ends.
            if (closeFrame_) {
                const auto state = socket_->State();
                if (state == Net::WebSocketState::Open || state == Net::WebSocketState::CloseReceived) {
                    co_await socket_->CloseOutputAsync(*closeFrame_);
                }
            }
            co_return;
        }
    } catch (const boost::system::system_error&) {
        // Cancelled from outside: the reader ends too.
    }
}

// ---- Dispatch ------------------------------------------------------------------------------

asio::awaitable<void> ExtensionSocket::HandleAsync(const Protocol::IMessage& message) {
    const auto type = Protocol::TypeOf(message);
    auto decision = machine_.Route(type, ProtocolInfo::Supports(Protocol::RecSave::Type, protocol_));
    std::optional<Decision> verdict;
    switch (decision.Do) {
    case Step::Pong: {
        Protocol::Pong pong;
        if (CarriesUploadDir(machine_.State() == SessionState::Ready, protocol_, extensionId_) &&
            services_.ReadUploadDir) {
            pong.UploadDir = services_.ReadUploadDir();
        }
        Reply(pong);
        break;
    }
    case Step::Hello:
        verdict = HandleHello(std::get<Protocol::Hello>(message));
        break;
    case Step::PairHello:
        verdict = HandlePairHello(std::get<Protocol::PairHello>(message));
        break;
    case Step::Auth:
        verdict = HandleAuth(std::get<Protocol::Auth>(message));
        break;
    case Step::Register:
        verdict = HandleRegister(std::get<Protocol::RegisterBrowser>(message));
        break;
    case Step::PairConfirm: {
        const auto result =
            services_.Coordinator
                ? services_.Coordinator->OnConfirm(*this, std::get<Protocol::PairConfirm>(message).Proof)
                : Pairing::ConfirmResult::NoProof;
        verdict = machine_.OnConfirm(result);
        // The nonce is spent once the pairing has succeeded; FreshNonce then turns down a later
        // hello that carries it.
        if (!verdict && machine_.State() == SessionState::Paired) {
            services_.Nonces->TryUse(extNonce_, services_.Clock->UtcNow());
        }
        break;
    }
    case Step::PairMismatch:
        verdict = SessionMachine::OnMismatch(services_.Coordinator && services_.Coordinator->OnMismatch(*this));
        break;
    case Step::PageUpsert: {
        const auto& page = std::get<Protocol::PageUpsert>(message).Page;
        const bool isNew = services_.Browsers->Upsert(connectionId_, page);
        if (isNew && page.OpenerPageId && services_.PageOwners) {
            services_.PageOwners->Opened(*browserId_, page.PageId, *page.OpenerPageId);
        }
        break;
    }
    case Step::PageRemoved: {
        const auto& pageId = std::get<Protocol::PageRemoved>(message).PageId;
        if (services_.Browsers->Remove(connectionId_, pageId) && services_.PageOwners) {
            services_.PageOwners->Forget(*browserId_, pageId);
        }
        break;
    }
    case Step::Answer:
        HandleAnswer(message);
        break;
    case Step::SaveRecording: {
        auto answer =
            SaveAnswer(extensionId_, std::get<Protocol::RecSave>(message).Recording, services_.Recordings.get());
        if (answer.Error && answer.Error->Code == Protocol::ErrorCode::InternalError) {
            Logging::Write(*log_, Logging::LogLevel::Warning, "A recording was not saved: {Reason}",
                           fmt::arg("Reason", answer.Error->Message));
        }
        Reply(answer);
        break;
    }
    default:
        verdict = decision;
        break;
    }
    // Done before ActAsync, which may wait out the authentication delay: readers of the published
    // state see this message's effect without waiting for it.
    Publish();
    if (verdict) {
        co_await ActAsync(*verdict);
    }
}

void ExtensionSocket::HandleAnswer(const Protocol::IMessage& message) {
    // browserId_ is not tested, so the machine must route answers here only after a hello has set
    // it. An answer that matches no pending command, such as one that arrives too late, is dropped
    // with a debug line.
    if (!services_.Book->TryComplete(*browserId_, message)) {
        Logging::Write(*log_, Logging::LogLevel::Debug,
                       "Ignored a {MessageType} that answers no pending command of this browser",
                       fmt::arg("MessageType", Commands::CommandBook::RecordTypeName(Protocol::TypeOf(message))));
    }
}

std::optional<Decision> ExtensionSocket::HandleHello(const Protocol::Hello& hello) {
    // Each fact is looked up only if the one before it holds: a browser paired with another
    // extension id gives Paired false, and its nonce is not even decoded.
    HelloFacts facts;
    facts.ProtocolSupported = ProtocolInfo::IsSupported(hello.ProtocolVersion);
    auto pairing = facts.ProtocolSupported ? services_.Pairings->TryGet(hello.BrowserInstanceId) : std::nullopt;
    facts.Paired = pairing && pairing->ExtensionId == extensionId_;
    auto nonce = facts.Paired ? FreshNonce(hello.ExtNonce) : std::nullopt;
    facts.NonceFresh = nonce.has_value();
    if (facts.NonceFresh) {
        browserId_ = hello.BrowserInstanceId; // the browser the session speaks for
    }
    // The code after this check dereferences pairing and nonce, so OnHello must return a verdict
    // whenever one of the facts is false.
    if (auto verdict = machine_.OnHello(hello.ProtocolVersion, facts)) {
        return verdict;
    }
    protocol_ = hello.ProtocolVersion;
    services_.Hub->HandshakeAdvanced(connectionId_);
    secret_ = std::move(pairing->Secret);
    std::copy(nonce->begin(), nonce->end(), extNonce_.begin());
    Protocol::Wipe(*nonce);
    // OpenSSL returns 1 on success. Going on after a failure would send a nonce that is not
    // random, so the throw ends the session through ReaderAsync instead.
    if (RAND_bytes(bridgeNonce_.data(), static_cast<int>(bridgeNonce_.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
    Reply(Protocol::Challenge{
        AuthCrypto::EncodeBase64Url(bridgeNonce_),
        AuthCrypto::BridgeProof(secret_.Bytes(), extNonce_, bridgeNonce_, hello.BrowserInstanceId)});
    return std::nullopt;
}

std::optional<Decision> ExtensionSocket::HandleAuth(const Protocol::Auth& auth) {
    AuthFacts facts;
    const auto expected = AuthCrypto::ExtProof(secret_.Bytes(), extNonce_, bridgeNonce_, browserId_.value_or(""));
    // The pairing must still be the one HELLO found: a browser paired again meanwhile (another
    // secret, another extension) does not let the holder of the old secret in.
    facts.ProofValid = AuthCrypto::Verify(expected, auth.ExtProof) && SamePairing();
    // The nonce is spent after the proof holds, so a peer that does not know the secret cannot use
    // up nonces. TryUse's result goes to the machine because another session may have spent the
    // same nonce since HandleHello looked.
    if (facts.ProofValid) {
        facts.Nonce = services_.Nonces->TryUse(extNonce_, services_.Clock->UtcNow());
    }
    if (auto verdict = machine_.OnAuth(facts)) {
        return verdict;
    }
    ReleaseHandshakeSlot();
    Reply(Protocol::Accept{});
    return std::nullopt;
}

std::optional<Decision> ExtensionSocket::HandleRegister(const Protocol::RegisterBrowser& registration) {
    const auto& browserId = *browserId_;
    // Asked again because the pairing may have been removed or replaced since AUTH. It must come
    // before secret_ is cleared below, as SamePairing compares with it.
    const bool registered = SamePairing();
    std::optional<Registry::ConnectionId> replaced;
    if (registered) {
        replaced = services_.Browsers->Register(connectionId_, browserId, protocol_, registration.Metadata,
                                                registration.Pages, services_.Clock->UtcNow(), extensionId_);
        if (services_.PageOwners) {
            std::set<std::string, std::less<>> pageIds;
            for (const auto& page : registration.Pages) {
                pageIds.insert(page.PageId);
            }
            services_.PageOwners->Retain(browserId, pageIds);
        }
    }
    if (auto verdict = machine_.OnRegister(registered)) {
        return verdict;
    }
    secret_ = Pairing::SecretBytes(); // served its purpose: wiped
    ledgerEpoch_ = protocol_ >= ProtocolInfo::ResendVersion() ? registration.LedgerEpoch : std::nullopt;
    // READY goes in before LinkReady and the close of the replaced session: a command that the
    // book sends as soon as it has the link then follows READY on the wire.
    Reply(Protocol::Ready{BridgeVersionFor(Config::BridgeVersion::Current().Version, protocol_, extensionId_)});
    Logging::Write(*log_, Logging::LogLevel::Information, "extension {BrowserId} ready (protocol {Protocol}, {Via})",
                   fmt::arg("BrowserId", browserId), fmt::arg("Protocol", protocol_),
                   fmt::arg("Via", Via(extensionId_)));
    services_.Book->LinkReady(browserId, shared_from_this());
    if (replaced) {
        if (const auto older = services_.Hub->Find(*replaced)) {
            older->Close(CloseCode::Replaced);
        }
    }
    return std::nullopt;
}

std::optional<Decision> ExtensionSocket::HandlePairHello(const Protocol::PairHello& hello) {
    HelloFacts facts;
    facts.ProtocolSupported = ProtocolInfo::IsSupported(hello.ProtocolVersion);
    auto nonce = facts.ProtocolSupported ? FreshNonce(hello.ExtNonce) : std::nullopt;
    facts.NonceFresh = nonce.has_value();
    if (facts.NonceFresh) {
        browserId_ = hello.BrowserInstanceId;
    }
    if (auto verdict = machine_.OnPairHello(facts, services_.Clock->Now())) {
        return verdict;
    }
    std::copy(nonce->begin(), nonce->end(), extNonce_.begin());
    // The wait for pairing does not count against the handshake cap, so slow pairings do not take
    // slots from other browsers.
    ReleaseHandshakeSlot();
    // Published before TryJoin, so a coordinator that looks at this session during the call sees
    // the state after the hello.
    Publish();
    return SessionMachine::OnJoin(services_.Coordinator && services_.Coordinator->TryJoin(
                                                               shared_from_this(), hello.BrowserInstanceId, extNonce_));
}

// Looks without spending: the same nonce can pass here twice until TryUse records it. A nonce that
// does not decode and a used one give the same empty result, so callers cannot tell them apart.
std::optional<AuthCrypto::Bytes> ExtensionSocket::FreshNonce(std::string_view extNonce) const {
    auto nonce = AuthCrypto::TryDecodeBase64Url(extNonce, AuthCrypto::NonceSize);
    if (!nonce || services_.Nonces->WasUsed(*nonce, services_.Clock->UtcNow())) {
        return std::nullopt;
    }
    return nonce;
}

bool ExtensionSocket::SamePairing() const {
    if (!browserId_) {
        return false;
    }
    const auto pairing = services_.Pairings->TryGet(*browserId_);
    if (!pairing || pairing->ExtensionId != extensionId_) {
        return false;
    }
    const auto stored = pairing->Secret.Bytes();
    const auto held = secret_.Bytes();
    // CRYPTO_memcmp takes the same time wherever the bytes differ and needs equal lengths, hence
    // the size test before it. An empty held secret, as after HandleRegister, matches nothing.
    return !held.empty() && stored.size() == held.size() && CRYPTO_memcmp(stored.data(), held.data(), held.size()) == 0;
}

void ExtensionSocket::ReleaseHandshakeSlot() {
    // The exchange clears the flag, so the slot is given back once although AUTH, PAIR_HELLO and
    // CleanUp all come here.
    if (std::exchange(handshakeSlot_, false)) {
        services_.Hub->LeaveHandshake(connectionId_);
    }
}

// ---- Writing and closing -------------------------------------------------------------------

Commands::SendResult ExtensionSocket::Send(const Protocol::IMessage& message) {
    // Serialising happens in the caller so that a refusal can be returned. Success means the text
    // was handed to the executor, not that it was sent: Queue drops it if the session is closing
    // by then.
    std::string text;
    try {
        text = Protocol::ProtocolJson::Serialize(message);
    } catch (const Protocol::InvalidOperationError& refused) {
        return std::unexpected(Commands::SendRefused{refused.what()});
    }
    asio::dispatch(socket_->GetExecutor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable { self->Queue(std::move(text)); });
    return {};
}

void ExtensionSocket::Reply(const Protocol::IMessage& message) { Queue(Protocol::ProtocolJson::Serialize(message)); }

void ExtensionSocket::Queue(std::string text) {
    if (machine_.Closing() || ended_ || aborted_) {
        return;
    }
    // With nothing queued before it, a frame that the socket takes at once goes out in place: the
    // writer is not woken for it (a trip through the loop's queue and a new wait). Only once per
    // frame heard from the peer, though: in a steady exchange (a command, its answer) every frame
    // goes in place, while the rest of a burst is left to the writer, which sends all that is
    // queued in one write.
    if (outbox_.empty() && heardSinceInPlace_ && socket_->TryWriteTextNow(text)) {
        heardSinceInPlace_ = false;
        WithinHeldLimit(); // the socket may have kept part of the frame
        return;
    }
    // The fixed overhead per message makes many tiny frames count for more than their text, so
    // they reach the limit too.
    outboxBytes_ += text.size() + ISessionSocket::QueuedMessageOverhead;
    outbox_.push_back(std::move(text));
    if (WithinHeldLimit()) {
        writerWake_.Wake();
    }
}

bool ExtensionSocket::WithinHeldLimit() {
    const auto held = HeldBytes();
    if (held <= machine_.HeldLimit()) {
        return true;
    }
    // The extension does not read what it is sent. Following it without bound would let one peer
    // hold the daemon's memory; no close code says this, and a close frame would only wait behind
    // what it does not read, so the connection is torn down at once.
    Logging::Write(*log_, Logging::LogLevel::Warning,
                   "extension {BrowserId} dropped: {Held} bytes waiting for it, over the limit of {Limit}",
                   fmt::arg("BrowserId", LoggedBrowserId()), fmt::arg("Held", held),
                   fmt::arg("Limit", machine_.HeldLimit()));
    outbox_.clear();
    outboxBytes_ = 0;
    AbortNow();
    return false;
}

void ExtensionSocket::Close(std::uint16_t code) {
    asio::dispatch(socket_->GetExecutor(), [self = shared_from_this(), code] { self->CloseNow(code); });
}

void ExtensionSocket::Abort() noexcept {
    asio::dispatch(socket_->GetExecutor(), [self = shared_from_this()] { self->AbortNow(); });
}

void ExtensionSocket::AbortNow() {
    // Set before the wake, because the pause and the authentication delay test it when they
    // resume. Repeated calls are expected: the watchdog, the writer, SessionAsync and CleanUp can
    // each get here.
    aborted_ = true;
    socket_->Abort();
    readerWake_.Wake();
}

void ExtensionSocket::CloseNow(std::uint16_t code) {
    // When StartClose returns false nothing below runs, so a code already queued stays.
    if (ended_ || !machine_.StartClose(code)) {
        return;
    }
    Publish();
    // Withdrawn now, not at clean-up: the extension may take up to CloseAbortDelay to answer, and
    // no new command should be routed to a closing session meanwhile.
    services_.Browsers->Disconnect(connectionId_);
    if (browserId_) {
        services_.Book->LinkClosed(*browserId_, shared_from_this());
    }
    QueueClose(code);
}

void ExtensionSocket::QueueClose(std::uint16_t code) {
    // Nothing queued before the close goes out after it has begun.
    outbox_.clear();
    outboxBytes_ = 0;
    closeFrame_ = code;
    abortAt_ = services_.Clock->Now() + std::chrono::duration_cast<Platform::Clock::Duration>(CloseAbortDelay);
    writerWake_.Wake();
    watchdogWake_.Wake();
    readerWake_.Wake(); // a paused reader reads on, to see the extension's close
}

void ExtensionSocket::Publish() {
    // Copies what other threads may ask for out of the machine, which is used on the executor
    // alone. It has to be called after each change they should see.
    publishedState_ = machine_.State();
    const auto sent = machine_.CloseSent();
    publishedClose_ = sent ? static_cast<std::int32_t>(*sent) : -1;
}

} // namespace Tovra::Bridge::Extension
