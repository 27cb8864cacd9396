#include "Extension/ExtensionSocket.hpp"

#include "Config/BridgeVersion.hpp"
#include "Logging/Logging.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Protocol/Utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <variant>

namespace Tovra::Bridge::Extension {

namespace asio = boost::asio;
using Protocol::AuthCrypto;
using Protocol::ProtocolInfo;

namespace {

constexpr std::uint16_t NormalClosure = 1000;
constexpr std::uint16_t MessageTooBig = 1009;
constexpr std::uint16_t TryAgainLater = 1013;
constexpr std::uint16_t AuthFailed = 4001;
constexpr std::uint16_t UnsupportedProtocol = 4002;
constexpr std::uint16_t HandshakeTimedOut = 4003;
constexpr std::uint16_t ProtocolViolation = 4004;
constexpr std::uint16_t NotPaired = 4005;
constexpr std::uint16_t IdleTimedOut = 4006;
constexpr std::uint16_t Replaced = 4007;

// The answers to commands, the only kinds besides page events that a ready session takes.
constexpr std::array<std::string_view, 20> AnswerKinds = {
    "SNAPSHOT_RESULT",  "TEXT_RESULT",           "SCREENSHOT_RESULT",   "ACTION_RESULT",          "WAIT_RESULT",
    "CONSOLE_RESULT",   "NETWORK_RECORD_RESULT", "NETWORK_LIST_RESULT", "NETWORK_REQUEST_RESULT", "EVALUATE_RESULT",
    "FILL_FORM_RESULT", "CONDITION_RESULT",      "DOWNLOADS_RESULT",    "DOWNLOAD_WAIT_RESULT",   "OVERRIDES_RESULT",
    "HUMAN_RESULT",     "SITE_TOOLS_RESULT",     "SITE_TOOL_RESULT",    "LOCATE_RESULT",          "COMMAND_ERROR",
};

bool isAnswerKind(std::string_view type) {
    return std::find(AnswerKinds.begin(), AnswerKinds.end(), type) != AnswerKinds.end();
}

std::int32_t memberMinimum(std::string_view kind, std::string_view member) {
    return ProtocolInfo::MemberMinimums().at(kind).at(member);
}

std::string codeText(std::int32_t code) { return code < 0 ? std::string("none") : std::to_string(code); }

void requireService(bool present, const char* name) {
    if (!present) {
        throw std::invalid_argument(std::string(name) + " is required");
    }
}

} // namespace

ExtensionSocket::ExtensionSocket(std::shared_ptr<ISessionSocket> socket, std::string extensionId,
                                 ExtensionServices services)
    : socket_(std::move(socket)), services_(std::move(services)),
      log_(Logging::Get("Tovra.Bridge.Hosting.ExtensionSocket")), connectionId_(Registry::NewConnectionId()),
      extensionId_(std::move(extensionId)), startedAt_(services_.Clock ? services_.Clock->Now() : SteadyTime{}),
      lastReceived_(startedAt_.time_since_epoch().count()) {
    requireService(socket_ != nullptr, "socket");
    requireService(services_.Options != nullptr, "options");
    requireService(services_.Clock != nullptr, "clock");
    requireService(services_.Pairings != nullptr, "pairings");
    requireService(services_.Nonces != nullptr, "nonces");
    requireService(services_.Hub != nullptr, "hub");
    requireService(services_.Browsers != nullptr, "browsers");
    requireService(services_.Book != nullptr, "book");
    // The session's cancellation ends everything it runs: the read, the writes, the watchdog.
    abortOnCancel_ = cancellation_.Token().Register([socket = socket_] { socket->Abort(); });
}

ExtensionSocket::~ExtensionSocket() {
    Protocol::Wipe(extNonce_);
    Protocol::Wipe(bridgeNonce_);
}

// ---- Identity ------------------------------------------------------------------------------

std::optional<std::string> ExtensionSocket::BrowserId() const {
    std::lock_guard lock(mutex_);
    return browserId_;
}

std::optional<std::string> ExtensionSocket::AuthBrowserId() const {
    switch (state_.load()) {
    case SessionState::Challenged:
    case SessionState::Authenticated:
    case SessionState::Ready:
        return BrowserId();
    default:
        return std::nullopt;
    }
}

std::optional<std::string> ExtensionSocket::LedgerEpoch() const {
    std::lock_guard lock(mutex_);
    return ledgerEpoch_;
}

std::optional<std::uint16_t> ExtensionSocket::CloseCodeSent() const noexcept {
    const auto code = closeSent_.load();
    return code < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code));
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
    Protocol::Ready ready{std::string(version)};
    if (Protocol::ProtocolValidation::FirstViolation(ready)) {
        return std::nullopt;
    }
    return std::move(ready.BridgeVersion);
}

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
    const Platform::Clock::Duration smallest =
        std::min({options.HandshakeTimeout, options.IdleTimeout, options.PairingTimeout});
    return std::clamp<Platform::Clock::Duration>(smallest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// ---- Running -------------------------------------------------------------------------------

asio::awaitable<void> ExtensionSocket::RunAsync() {
    if (started_.exchange(true)) {
        throw std::logic_error("a session runs once");
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    services_.Hub->Add(self);
    handshakeSlot_ = services_.Hub->TryEnterHandshake();

    asio::co_spawn(socket_->GetExecutor(), WatchdogAsync(),
                   [self, ended = watchdogEnded_](const std::exception_ptr&) { ended.Fire(); });

    std::exception_ptr failure;
    try {
        if (!handshakeSlot_.load()) {
            co_await CloseAsync(TryAgainLater);
        }
        co_await ReceiveLoopAsync();
    } catch (const boost::system::system_error&) {
        // A WebSocket failure or a cancellation: the session just ends.
    } catch (...) {
        failure = std::current_exception();
    }

    CleanUp();
    auto watchdogEnded = watchdogEnded_.WaitAsync();
    co_await std::move(watchdogEnded);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void ExtensionSocket::CleanUp() {
    Logging::Write(
        *log_, Logging::LogLevel::Information, "extension {BrowserId} closed (sent {Sent}, received {Received})",
        fmt::arg("BrowserId", ready_.load() ? BrowserId().value_or("-") : std::string("-")),
        fmt::arg("Sent", codeText(closeSent_.load())), fmt::arg("Received", codeText(closeReceived_.load())));
    auto self = shared_from_this();
    if (const auto browserId = BrowserId()) {
        services_.Book->LinkClosed(*browserId, self);
    }
    ReleaseHandshakeSlot();
    if (services_.Coordinator) {
        services_.Coordinator->Leave(*this);
    }
    services_.Hub->Remove(*this);
    services_.Browsers->Disconnect(connectionId_);
    cancellation_.Cancel();
}

asio::awaitable<void> ExtensionSocket::ReceiveLoopAsync() {
    for (;;) {
        const auto limit =
            state_.load() < SessionState::Authenticated
                ? HandshakeMessageLimit
                : static_cast<std::size_t>(std::max<std::int32_t>(services_.Options->MaxMessageBytes, 0));
        auto result = co_await socket_->ReadMessageAsync(limit);

        if (std::holds_alternative<Net::WebSocketEnded>(result)) {
            co_return;
        }
        if (std::holds_alternative<Net::WebSocketProtocolError>(result)) {
            // The extension broke the framing: nothing more can be read, the connection just ends.
            socket_->Abort();
            co_return;
        }
        if (const auto* close = std::get_if<Net::WebSocketCloseReceived>(&result)) {
            closeReceived_ = close->Code ? static_cast<std::int32_t>(*close->Code) : -1;
            if (TryStartClosing()) {
                ArmAbort();
                co_await SendCloseAsync(NormalClosure);
            }
            co_return;
        }
        if (IsClosing()) {
            continue;
        }
        if (std::holds_alternative<Net::WebSocketTooBig>(result)) {
            co_await CloseAsync(MessageTooBig);
            continue;
        }
        auto& message = std::get<Net::WebSocketMessage>(result);
        if (message.Type != Net::WebSocketMessageType::Text || !Protocol::IsWellFormedUtf8(message.Payload)) {
            co_await CloseAsync(ProtocolViolation);
            continue;
        }
        Received();
        const auto parsed = Protocol::ProtocolJson::Parse(message.Payload);
        co_await HandleAsync(parsed);
    }
}

void ExtensionSocket::Received() { lastReceived_ = services_.Clock->Now().time_since_epoch().count(); }

asio::awaitable<void> ExtensionSocket::WatchdogAsync() {
    const auto& options = *services_.Options;
    const auto& clock = services_.Clock;
    const auto period = WatchdogPeriod(options);
    const auto token = cancellation_.Token();
    auto next = clock->Now();
    for (;;) {
        next += period;
        try {
            auto tick = Async::AsyncDelay::UntilAsync(clock, next, token);
            co_await std::move(tick);
        } catch (const boost::system::system_error&) {
            co_return; // the session's cancellation
        }
        if (IsClosing()) {
            co_return;
        }
        const auto now = clock->Now();
        next = std::max(next, now); // ticks that a jump of the clock skipped are not made up
        const auto state = state_.load();
        if ((state == SessionState::New || state == SessionState::Challenged) &&
            now - startedAt_ >= options.HandshakeTimeout) {
            co_await CloseAsync(HandshakeTimedOut);
            co_return;
        }
        if ((state == SessionState::Pairing || state == SessionState::Paired) &&
            now - SteadyTime(SteadyTime::duration(pairingStartedAt_.load())) >= options.PairingTimeout) {
            co_await CloseAsync(HandshakeTimedOut);
            co_return;
        }
        if (now - SteadyTime(SteadyTime::duration(lastReceived_.load())) >= options.IdleTimeout) {
            co_await CloseAsync(IdleTimedOut);
            co_return;
        }
    }
}

// ---- Dispatch ------------------------------------------------------------------------------

asio::awaitable<void> ExtensionSocket::HandleAsync(const Protocol::ParseResult& result) {
    const auto* ok = result.AsOk();
    if (ok == nullptr) {
        co_await CloseAsync(ProtocolViolation);
        co_return;
    }
    const auto& message = ok->Message;
    const auto type = Protocol::TypeOf(message);
    const auto state = state_.load();

    if (const auto* ping = std::get_if<Protocol::Ping>(&message)) {
        (void)ping;
        Protocol::Pong pong;
        if (CarriesUploadDir(state == SessionState::Ready, Protocol(), extensionId_) && services_.ReadUploadDir) {
            pong.UploadDir = services_.ReadUploadDir();
        }
        auto reply = ReplyAsync(std::move(pong));
        co_await std::move(reply);
        co_return;
    }
    if (state == SessionState::New) {
        if (const auto* hello = std::get_if<Protocol::Hello>(&message)) {
            co_await HandleHelloAsync(*hello);
            co_return;
        }
        if (const auto* hello = std::get_if<Protocol::PairHello>(&message)) {
            co_await HandlePairHelloAsync(*hello);
            co_return;
        }
    } else if (state == SessionState::Challenged) {
        if (const auto* auth = std::get_if<Protocol::Auth>(&message)) {
            co_await HandleAuthAsync(*auth);
            co_return;
        }
    } else if (state == SessionState::Authenticated) {
        if (const auto* registration = std::get_if<Protocol::RegisterBrowser>(&message)) {
            co_await HandleRegisterAsync(*registration);
            co_return;
        }
    } else if (state == SessionState::Pairing) {
        if (const auto* confirm = std::get_if<Protocol::PairConfirm>(&message)) {
            co_await HandlePairConfirmAsync(*confirm);
            co_return;
        }
        if (std::holds_alternative<Protocol::PairMismatch>(message)) {
            if (!services_.Coordinator || !services_.Coordinator->OnMismatch(*this)) {
                co_await CloseAsync(ProtocolViolation);
            }
            co_return;
        }
    } else if (state == SessionState::Ready) {
        const auto browserId = BrowserId().value_or(std::string());
        if (const auto* upsert = std::get_if<Protocol::PageUpsert>(&message)) {
            const bool isNew = services_.Browsers->Upsert(connectionId_, upsert->Page);
            if (isNew && upsert->Page.OpenerPageId && services_.PageOwners) {
                services_.PageOwners->Opened(browserId, upsert->Page.PageId, *upsert->Page.OpenerPageId);
            }
            co_return;
        }
        if (const auto* removed = std::get_if<Protocol::PageRemoved>(&message)) {
            if (services_.Browsers->Remove(connectionId_, removed->PageId) && services_.PageOwners) {
                services_.PageOwners->Forget(browserId, removed->PageId);
            }
            co_return;
        }
        if (isAnswerKind(type)) {
            if (!services_.Book->TryComplete(browserId, message)) {
                Logging::Write(*log_, Logging::LogLevel::Debug,
                               "Ignored a {MessageType} that answers no pending command of this browser",
                               fmt::arg("MessageType", Commands::CommandBook::RecordTypeName(type)));
            }
            co_return;
        }
        if (const auto* save = std::get_if<Protocol::RecSave>(&message);
            save != nullptr && ProtocolInfo::Supports(Protocol::RecSave::Type, Protocol())) {
            co_await HandleRecSaveAsync(*save);
            co_return;
        }
    }
    co_await CloseAsync(ProtocolViolation);
}

asio::awaitable<void> ExtensionSocket::HandleHelloAsync(const Protocol::Hello& hello) {
    if (!ProtocolInfo::IsSupported(hello.ProtocolVersion)) {
        co_await CloseAsync(UnsupportedProtocol);
        co_return;
    }
    auto pairing = services_.Pairings->TryGet(hello.BrowserInstanceId);
    if (!pairing || pairing->ExtensionId != extensionId_) {
        co_await CloseAsync(NotPaired);
        co_return;
    }
    auto nonce = TakeHello(hello.ExtNonce, hello.BrowserInstanceId);
    if (!nonce) {
        co_await FailAuthAsync();
        co_return;
    }
    protocol_ = hello.ProtocolVersion;
    secret_ = std::move(pairing->Secret);
    std::copy(nonce->begin(), nonce->end(), extNonce_.begin());
    Protocol::Wipe(*nonce);
    if (RAND_bytes(bridgeNonce_.data(), static_cast<int>(bridgeNonce_.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
    state_ = SessionState::Challenged;
    Protocol::Challenge challenge{
        AuthCrypto::EncodeBase64Url(bridgeNonce_),
        AuthCrypto::BridgeProof(secret_.Bytes(), extNonce_, bridgeNonce_, hello.BrowserInstanceId)};
    auto reply = ReplyAsync(std::move(challenge));
    co_await std::move(reply);
}

asio::awaitable<void> ExtensionSocket::HandleAuthAsync(const Protocol::Auth& auth) {
    const auto browserId = BrowserId().value_or(std::string());
    const auto expected = AuthCrypto::ExtProof(secret_.Bytes(), extNonce_, bridgeNonce_, browserId);
    // The pairing must still be the one HELLO found: a browser paired again meanwhile (another
    // secret, another extension) does not let the holder of the old secret in.
    if (!AuthCrypto::Verify(expected, auth.ExtProof) || !SamePairing()) {
        co_await FailAuthAsync();
        co_return;
    }
    switch (services_.Nonces->TryUse(extNonce_, services_.Clock->UtcNow())) {
    case NonceUse::Fresh:
        break;
    case NonceUse::Replayed:
        co_await FailAuthAsync();
        co_return;
    case NonceUse::Full:
        co_await CloseAsync(TryAgainLater);
        co_return;
    }
    state_ = SessionState::Authenticated;
    ReleaseHandshakeSlot();
    auto reply = ReplyAsync(Protocol::Accept{});
    co_await std::move(reply);
}

asio::awaitable<void> ExtensionSocket::HandleRegisterAsync(const Protocol::RegisterBrowser& registration) {
    const auto browserId = BrowserId().value_or(std::string());
    const auto protocol = Protocol();
    std::optional<Registry::ConnectionId> replaced;
    bool registered = false;
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        closing = closing_;
        if (!closing && SamePairing()) {
            replaced = services_.Browsers->Register(connectionId_, browserId, protocol, registration.Metadata,
                                                    registration.Pages, services_.Clock->UtcNow(), extensionId_);
            registered = true;
            if (services_.PageOwners) {
                std::set<std::string, std::less<>> pageIds;
                for (const auto& page : registration.Pages) {
                    pageIds.insert(page.PageId);
                }
                services_.PageOwners->Retain(browserId, pageIds);
            }
        }
    }
    if (closing) {
        co_return; // a session that has begun to close is never registered
    }
    // Looked up once more outside the lock: a pairing removed or replaced meanwhile ends the session.
    if (!registered || !SamePairing()) {
        co_await CloseAsync(AuthFailed);
        co_return;
    }
    secret_ = Pairing::SecretBytes(); // served its purpose: wiped
    {
        std::lock_guard lock(mutex_);
        ledgerEpoch_ = protocol >= 4 ? registration.LedgerEpoch : std::nullopt;
    }
    state_ = SessionState::Ready;
    ready_ = true;
    auto reply =
        ReplyAsync(Protocol::Ready{BridgeVersionFor(Config::BridgeVersion::Current().Version, protocol, extensionId_)});
    co_await std::move(reply);
    Logging::Write(*log_, Logging::LogLevel::Information, "extension {BrowserId} ready (protocol {Protocol}, {Via})",
                   fmt::arg("BrowserId", browserId), fmt::arg("Protocol", protocol),
                   fmt::arg("Via", Via(extensionId_)));
    services_.Book->LinkReady(browserId, shared_from_this());
    if (replaced) {
        if (const auto older = services_.Hub->Find(*replaced)) {
            older->Close(Replaced);
        }
    }
}

asio::awaitable<void> ExtensionSocket::HandlePairHelloAsync(const Protocol::PairHello& hello) {
    if (!ProtocolInfo::IsSupported(hello.ProtocolVersion)) {
        co_await CloseAsync(UnsupportedProtocol);
        co_return;
    }
    auto nonce = TakeHello(hello.ExtNonce, hello.BrowserInstanceId);
    if (!nonce) {
        co_await FailAuthAsync();
        co_return;
    }
    std::copy(nonce->begin(), nonce->end(), extNonce_.begin());
    pairingStartedAt_ = services_.Clock->Now().time_since_epoch().count();
    ReleaseHandshakeSlot();
    state_ = SessionState::Pairing;
    if (!services_.Coordinator ||
        !services_.Coordinator->TryJoin(shared_from_this(), hello.BrowserInstanceId, extNonce_)) {
        co_await CloseAsync(TryAgainLater);
    }
}

asio::awaitable<void> ExtensionSocket::HandlePairConfirmAsync(const Protocol::PairConfirm& confirm) {
    const auto result = services_.Coordinator ? services_.Coordinator->OnConfirm(*this, confirm.Proof)
                                              : Pairing::ConfirmResult::NoProof;
    switch (result) {
    case Pairing::ConfirmResult::NoProof:
        co_await CloseAsync(ProtocolViolation);
        break;
    case Pairing::ConfirmResult::Answered:
        break;
    case Pairing::ConfirmResult::Stored:
        services_.Nonces->TryUse(extNonce_, services_.Clock->UtcNow());
        state_ = SessionState::Paired;
        break;
    }
}

asio::awaitable<void> ExtensionSocket::HandleRecSaveAsync(const Protocol::RecSave& save) {
    auto answer = SaveAnswer(extensionId_, save.Recording, services_.Recordings.get());
    if (answer.Error && answer.Error->Code == Protocol::ErrorCode::InternalError) {
        Logging::Write(*log_, Logging::LogLevel::Warning, "A recording was not saved: {Reason}",
                       fmt::arg("Reason", answer.Error->Message));
    }
    auto reply = ReplyAsync(std::move(answer));
    co_await std::move(reply);
}

std::optional<AuthCrypto::Bytes> ExtensionSocket::TakeHello(std::string_view extNonce, const std::string& browserId) {
    auto nonce = AuthCrypto::TryDecodeBase64Url(extNonce, AuthCrypto::NonceSize);
    if (!nonce || services_.Nonces->WasUsed(*nonce, services_.Clock->UtcNow())) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    browserId_ = browserId;
    return nonce;
}

asio::awaitable<void> ExtensionSocket::FailAuthAsync() {
    // The reason is not told; every failure costs the same delay, so guessing gains nothing.
    auto delay =
        Async::AsyncDelay::ForAsync(services_.Clock, services_.Options->AuthFailureDelay, cancellation_.Token());
    co_await std::move(delay);
    co_await CloseAsync(AuthFailed);
}

bool ExtensionSocket::SamePairing() const {
    // Only the receive loop sets browserId_ and it is the only caller, so the id is read here without
    // the session lock (which the caller may be holding).
    if (!browserId_) {
        return false;
    }
    const auto pairing = services_.Pairings->TryGet(*browserId_);
    if (!pairing || pairing->ExtensionId != extensionId_) {
        return false;
    }
    const auto stored = pairing->Secret.Bytes();
    const auto held = secret_.Bytes();
    return !held.empty() && stored.size() == held.size() && CRYPTO_memcmp(stored.data(), held.data(), held.size()) == 0;
}

void ExtensionSocket::ReleaseHandshakeSlot() {
    if (handshakeSlot_.exchange(false)) {
        services_.Hub->LeaveHandshake();
    }
}

// ---- Writing and closing -------------------------------------------------------------------

asio::awaitable<Commands::SendResult> ExtensionSocket::SendAsync(Protocol::IMessage message) {
    auto send = SendAsync(std::move(message), cancellation_.Token());
    co_return co_await std::move(send);
}

asio::awaitable<Commands::SendResult> ExtensionSocket::SendAsync(Protocol::IMessage message,
                                                                 Async::CancellationToken cancellation) {
    using Failure = Commands::SendFailure;
    std::string text;
    try {
        text = Protocol::ProtocolJson::Serialize(message);
    } catch (const Protocol::InvalidOperationError& refused) {
        co_return std::unexpected(Failure{Failure::Kind::Refused, refused.what()});
    }
    auto self = shared_from_this();
    std::optional<Async::AsyncLock::Guard> guard;
    try {
        auto lock = sendLock_.LockAsync(std::move(cancellation));
        auto held = co_await std::move(lock);
        guard.emplace(std::move(held));
    } catch (const boost::system::system_error&) {
        co_return std::unexpected(Failure{Failure::Kind::ConnectionGone, {}}); // the wait was cancelled
    }
    if (IsClosing()) {
        co_return Commands::SendResult();
    }
    auto write = socket_->WriteTextAsync(std::move(text));
    if (co_await std::move(write)) {
        co_return std::unexpected(Failure{Failure::Kind::ConnectionGone, {}});
    }
    co_return Commands::SendResult();
}

asio::awaitable<void> ExtensionSocket::ReplyAsync(Protocol::IMessage message) {
    auto send = SendAsync(std::move(message));
    const auto sent = co_await std::move(send);
    if (sent) {
        co_return;
    }
    if (sent.error().Why == Commands::SendFailure::Kind::Refused) {
        // Our own answer breaks a rule: a fault of this program, not of the extension.
        throw Protocol::InvalidOperationError(sent.error().Detail);
    }
    // The session ends here, as on any I/O failure of the receive loop.
    throw boost::system::system_error(asio::error::operation_aborted);
}

void ExtensionSocket::Close(std::uint16_t code) {
    asio::co_spawn(
        socket_->GetExecutor(),
        [self = shared_from_this(), code]() -> asio::awaitable<void> { co_await self->CloseAsync(code); },
        [](const std::exception_ptr&) {});
}

void ExtensionSocket::Abort() noexcept { cancellation_.Cancel(); }

asio::awaitable<void> ExtensionSocket::CloseAsync(std::uint16_t code) {
    if (!TryStartClosing()) {
        co_return;
    }
    auto self = shared_from_this();
    closeSent_ = code;
    services_.Browsers->Disconnect(connectionId_);
    if (const auto browserId = BrowserId()) {
        services_.Book->LinkClosed(*browserId, self);
    }
    // Armed before the close frame waits for the send lock: a write stuck behind a peer that stopped
    // reading cannot hold the session for longer than this.
    ArmAbort();
    co_await SendCloseAsync(code);
}

asio::awaitable<void> ExtensionSocket::SendCloseAsync(std::uint16_t code) {
    try {
        auto lock = sendLock_.LockAsync(cancellation_.Token());
        auto guard = co_await std::move(lock);
        const auto state = socket_->State();
        if (state == Net::WebSocketState::Open || state == Net::WebSocketState::CloseReceived) {
            co_await socket_->CloseOutputAsync(code);
        }
    } catch (const boost::system::system_error&) {
        // The connection is gone or the session's cancellation fired: nothing more to say.
    }
}

void ExtensionSocket::ArmAbort() {
    if (abortArmed_.exchange(true)) {
        return;
    }
    const auto deadline =
        services_.Clock->Now() + std::chrono::duration_cast<Platform::Clock::Duration>(CloseAbortDelay);
    auto timer = std::make_unique<Async::AsyncDelay>(socket_->GetExecutor(), services_.Clock, deadline,
                                                     [weak = weak_from_this()] {
                                                         if (const auto self = weak.lock()) {
                                                             self->cancellation_.Cancel();
                                                         }
                                                     });
    std::lock_guard lock(mutex_);
    abortTimer_ = std::move(timer);
}

bool ExtensionSocket::TryStartClosing() {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return false;
    }
    closing_ = true;
    return true;
}

bool ExtensionSocket::IsClosing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

} // namespace Tovra::Bridge::Extension
