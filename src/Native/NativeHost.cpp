/*
 * Answers one request of a browser extension: reads a frame, makes sure a daemon runs, and writes
 * a single reply. RunAsync puts AnswerAsync under the overall deadline and turns daemon errors and
 * timeouts into replies. AnswerAsync validates the caller and the message, then HandleAsync probes
 * the daemon, launches it when needed and pairs. The probe has to come before the extension port
 * check, which compares against the process the probe found.
 */
#include "Native/NativeHost.hpp"

#include "Async/Wakeup.hpp"
#include "Native/Deadline.hpp"
#include "Native/NativeFraming.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Storage/IdentifierPatterns.hpp"

#include <system_error>

namespace Tovra::Bridge::Native {

namespace asio = boost::asio;
using Protocol::ErrorCode;
using Protocol::NativeErrorReason;

namespace {

// Also the answer to a closed input and to an unsupported version, which is why the text names the
// accepted range.
Protocol::INativeMessage unexpectedRequest() {
    return NativeHost::Error(ErrorCode::ProtocolMismatch,
                             "expected NATIVE_SETUP or NATIVE_START, protocol version " +
                                 std::to_string(Protocol::ProtocolInfo::MinVersion) + ".." +
                                 std::to_string(Protocol::ProtocolInfo::MaxVersion),
                             false, NativeErrorReason::Protocol);
}

Protocol::INativeMessage startFailed() {
    return NativeHost::Error(ErrorCode::ConnectionLost, "the Tovra daemon could not be started", true,
                             NativeErrorReason::DaemonStartFailed);
}

Protocol::INativeMessage otherUser() {
    return NativeHost::Error(ErrorCode::AuthFailed, "port in use by another Windows account or an elevated process",
                             false, NativeErrorReason::DaemonOtherUser);
}

Protocol::INativeMessage otherDataDir() {
    return NativeHost::Error(ErrorCode::AuthFailed, "another Tovra daemon (different data folder) is running", false,
                             NativeErrorReason::DaemonOtherDataDir);
}

} // namespace

NativeHost::NativeHost(std::shared_ptr<INativeDaemon> daemon, std::shared_ptr<IDaemonLauncher> launcher,
                       NativeHostOptions options, std::shared_ptr<const Platform::Clock> clock, std::int32_t httpPort)
    : daemon_(std::move(daemon)), launcher_(std::move(launcher)), options_(options),
      clock_(clock ? std::move(clock) : Platform::SystemClock::Instance()), httpPort_(httpPort) {}

// Looks only at the start of the first argument; whether a valid extension id follows is decided
// later in AnswerAsync.
bool NativeHost::IsHostInvocation(const std::vector<std::string>& args) {
    return !args.empty() && args.front().starts_with(Storage::IdentifierPatterns::OriginPrefix);
}

Protocol::NativeError NativeHost::Error(ErrorCode code, std::string message, bool recoverable,
                                        NativeErrorReason reason) {
    Protocol::NativeError error;
    error.Error.Code = code;
    error.Error.Message = std::move(message);
    error.Error.Recoverable = recoverable;
    error.Reason = reason;
    return error;
}

// Returns 0 once a reply is written, even when that reply is an error. Failures of the streams
// themselves leave as exceptions.
asio::awaitable<int> NativeHost::RunAsync(std::string origin, asio::posix::stream_descriptor& input,
                                          asio::posix::stream_descriptor& output) {
    const auto timedOut = [] {
        return Error(ErrorCode::CommandTimeout, "the Tovra daemon did not answer in time", true,
                     NativeErrorReason::Timeout);
    };
    Protocol::INativeMessage reply;
    try {
        auto answer = BeforeAsync(AnswerAsync(std::move(origin), input), clock_, options_.Deadline);
        auto outcome = co_await std::move(answer);
        // An empty outcome means the overall deadline passed before there was an answer.
        reply = outcome ? std::move(*outcome) : timedOut();
    } catch (const NativeDaemonException& e) {
        reply = Protocol::NativeError{e.Error(), NativeErrorReason::Protocol};
    } catch (const boost::system::system_error& e) {
        // A request to the daemon that ran out of its own time ends the same way.
        if (e.code() != asio::error::operation_aborted) throw;
        reply = timedOut();
    }
    std::string text;
    // Serializing can fail on values taken over from the daemon, such as a pairing result that
    // breaks a message rule. The extension then gets a fixed error instead of no reply.
    try {
        text = Protocol::ProtocolJson::SerializeNative(reply);
    } catch (const Protocol::InvalidOperationError&) {
        text = Protocol::ProtocolJson::SerializeNative(Error(
            ErrorCode::ProtocolMismatch, "the Tovra daemon sent an invalid reply", false, NativeErrorReason::Protocol));
    }
    // Outside the deadline, so a timeout reply can still be sent after the time is used up.
    auto write = NativeFraming::WriteAsync(output, std::move(text));
    co_await std::move(write);
    co_return 0;
}

asio::awaitable<Protocol::INativeMessage> NativeHost::AnswerAsync(std::string origin,
                                                                  asio::posix::stream_descriptor& input) {
    const auto extensionId = Storage::IdentifierPatterns::ExtensionIdOfOrigin(origin);
    if (!extensionId)
        co_return Error(ErrorCode::ProtocolMismatch, "the caller is not a Chrome extension", false,
                        NativeErrorReason::Protocol);
    std::optional<std::string> text;
    try {
        text = co_await NativeFraming::ReadAsync(input);
    } catch (const InvalidFrameError&) {
        co_return Error(ErrorCode::ProtocolMismatch, "malformed request frame", false, NativeErrorReason::Protocol);
    }
    // The stream ended before the first byte of a frame.
    if (!text) co_return unexpectedRequest();
    const auto parsed = Protocol::ProtocolJson::ParseNative(*text);
    const auto* ok = parsed.AsOk();
    if (!ok) co_return unexpectedRequest();
    // A known message with an unsupported version falls through both branches to the same answer
    // as an unknown one.
    if (const auto* setup = std::get_if<Protocol::NativeSetup>(&ok->Message);
        setup && Protocol::ProtocolInfo::IsSupported(setup->ProtocolVersion)) {
        auto handle = HandleAsync(*setup, std::string(*extensionId));
        co_return co_await std::move(handle);
    }
    if (const auto* start = std::get_if<Protocol::NativeStart>(&ok->Message);
        start && Protocol::ProtocolInfo::IsSupported(start->ProtocolVersion)) {
        auto handle = HandleAsync(std::nullopt, std::string(*extensionId));
        co_return co_await std::move(handle);
    }
    co_return unexpectedRequest();
}

// An empty setup stands for NATIVE_START, which only wants a running daemon; with a setup the
// extension is to be paired as well.
asio::awaitable<Protocol::INativeMessage> NativeHost::HandleAsync(std::optional<Protocol::NativeSetup> setup,
                                                                  std::string extensionId) {
    const bool badProof = setup && setup->Cause == Protocol::NativeSetupCause::BadProof;
    bool launched = false;
    DaemonProbe probe = co_await daemon_->ProbeAsync();
    if (probe == DaemonProbe::NotRunning) {
        try {
            launcher_->Launch();
        } catch (const std::system_error&) {
            co_return startFailed();
        }
        // Set only after Launch returned. It marks a daemon that was absent at the first probe,
        // for which the port check below is skipped.
        launched = true;
        probe = co_await WaitForDaemonAsync();
        if (probe == DaemonProbe::NotRunning) co_return startFailed();
        // A wrong proof means the extension holds a stale secret of a daemon that was not running:
        // the fresh daemon is all it needs; it pairs on its next attempt.
        if (probe == DaemonProbe::Running && (!setup || badProof)) co_return Protocol::NativeStarted{};
    } else if (probe == DaemonProbe::Running && !setup) {
        co_return Protocol::NativeStarted{};
    }
    // Tested after both branches, since the first probe and the wait after a launch can each end
    // this way.
    if (probe == DaemonProbe::OtherUser) co_return otherUser();
    if (probe == DaemonProbe::OtherDataDir) co_return otherDataDir();

    // The daemon was already running, yet the extension met a wrong proof. If another process
    // holds the extension port, that explains the proof, and pairing is refused; if the owner is
    // the same, the extension is paired anew.
    if (!launched && badProof && !co_await daemon_->ExtensionPortHasSameOwnerAsync())
        co_return Error(ErrorCode::AuthFailed, "a foreign process holds the extension port", false,
                        NativeErrorReason::FakeBridge);
    // setup is present here: a start request has already returned, whether the daemon was found
    // running or was launched.
    auto pair = daemon_->PairNativeAsync(setup->BrowserInstanceId, std::move(extensionId));
    auto result = co_await std::move(pair);
    if (auto* paired = std::get_if<PairNativeResult::Paired>(&result.Value)) {
        Protocol::NativePaired reply;
        reply.PairingSecret = std::move(paired->PairingSecret);
        reply.BridgeId = std::move(paired->BridgeId);
        reply.McpUrl = "http://127.0.0.1:" + std::to_string(httpPort_) + "/mcp";
        reply.McpToken = std::move(paired->McpToken);
        co_return reply;
    }
    // The daemon did not accept this folder's token, or there was none to send.
    if (std::holds_alternative<PairNativeResult::Unauthorized>(result.Value)) co_return otherDataDir();
    if (std::holds_alternative<PairNativeResult::OtherUser>(result.Value)) co_return otherUser();
    co_return Protocol::NativeError{std::get<PairNativeResult::Failed>(result.Value).Error,
                                    NativeErrorReason::Protocol};
}

// Probes at least once, even with a SpawnWait of zero, and returns the last result when the time
// is up. An exception from a probe ends the wait.
asio::awaitable<DaemonProbe> NativeHost::WaitForDaemonAsync() {
    const auto until = clock_->Now() + options_.SpawnWait;
    for (;;) {
        const DaemonProbe probe = co_await daemon_->ProbeAsync();
        // OtherDataDir does not end the wait early: ProbeAsync also reports it when a listener is
        // up but this folder has no token yet, and a later probe may find one.
        if (probe == DaemonProbe::Running || probe == DaemonProbe::OtherUser || clock_->Now() >= until) co_return probe;
        auto pause = Async::Wakeup::ForAsync(clock_, options_.PollInterval);
        co_await std::move(pause);
    }
}

} // namespace Tovra::Bridge::Native
