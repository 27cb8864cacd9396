/*
 * Talks to the local daemon's admin API over a new loopback connection per request, and finds out
 * which process holds the server end before a byte is sent. ProbeAsync and PairNativeAsync start
 * with ReadAdminToken and go through SendAsync, which calls ConnectAsync and keeps the whole
 * exchange under one time limit. Failures come back as an error code or as UntrustedListener, and
 * the two callers turn them into results or exceptions. ConnectAsync also records the process it
 * accepted in adminListenerPid_, so ExtensionPortHasSameOwnerAsync can answer true only after an
 * earlier successful connect.
 */
#include "Native/LocalNativeDaemon.hpp"

#include "Async/Wakeup.hpp"
#include "Native/Deadline.hpp"
#include "Platform/CloseOnExec.hpp"
#include "Platform/ErrorKind.hpp"
#include "Platform/SystemClock.hpp"
#include "Protocol/JsonError.hpp"
#include "Protocol/JsonWriter.hpp"
#include "Protocol/ProtocolJson.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Storage/AdminToken.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace Tovra::Bridge::Native {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Failures arrive as a value beside the result instead of a throw, so that an error_code can be
// passed on through std::expected.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Larger than any admin answer; a longer body fails the request.
constexpr std::size_t MaxBody = 65536;
// How long the connect step looks for the process that took the connection out of the listener's
// queue before it asks who listens: until a process takes it nobody holds the server end, so
// nobody can be checked.
constexpr auto AcceptWait = std::chrono::seconds(2);
// At this pace the two-second wait allows up to about 200 lookups.
constexpr auto AcceptPoll = std::chrono::milliseconds(10);
// A listener of this user that has not taken the connection yet is a daemon too busy to answer:
// it is watched at this slower pace until the request's own time limit ends the wait.
constexpr auto BusyPoll = std::chrono::milliseconds(100);

Protocol::TovraError tovraError(Protocol::ErrorCode code, std::string message, bool recoverable) {
    Protocol::TovraError error;
    error.Code = code;
    error.Message = std::move(message);
    error.Recoverable = recoverable;
    return error;
}

// A short, stable name for a failed connection or request.
std::string failureName(const error_code& ec) {
    // Asio's connection errors belong to the system category, so the ones with a name of their own
    // have to be tested before the category checks at the end.
    if (ec == asio::error::connection_refused) return "ConnectionRefused";
    if (ec == asio::error::connection_reset) return "ConnectionReset";
    if (ec == asio::error::connection_aborted) return "ConnectionAborted";
    if (ec == asio::error::broken_pipe) return "BrokenPipe";
    if (ec == asio::error::timed_out) return "TimedOut";
    // These single codes, like body_limit below, must come ahead of the HTTP category check, which
    // would otherwise call them MalformedResponse.
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
        return "ConnectionClosed";
    if (ec == http::error::body_limit) return "ResponseTooLarge";
    // bad_version only serves to reach the category that Beast's HTTP errors share.
    if (ec.category() == make_error_code(http::error::bad_version).category()) return "MalformedResponse";
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return std::string(Platform::errorKindName(ec.value()));
    return "IoError";
}

// Whether the server has closed (or reset) the connection: what the socket has seen of its peer,
// without waiting and without taking anything from it. Nothing while the connection stands.
std::optional<error_code> closedByPeer(tcp::socket& socket) {
    char byte = 0;
    for (;;) {
        // MSG_PEEK leaves a waiting byte in place for the later HTTP read, and MSG_DONTWAIT keeps
        // the call from blocking the executor's thread.
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Zero bytes mean an orderly close by the peer; as eof it is later named ConnectionClosed.
        if (n == 0) return error_code(asio::error::eof);
        if (n > 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return error_code(errno, boost::system::system_category());
    }
}

// Only builds the exception; the callers throw it. A reset, for example, reads "daemon connection
// failed (ConnectionReset)".
NativeDaemonException connectionFailed(const error_code& ec) {
    return NativeDaemonException(
        tovraError(Protocol::ErrorCode::ConnectionLost, "daemon connection failed (" + failureName(ec) + ")", true));
}

// Runs `work` under the request's time limit: past it the work is cancelled and the request ends
// as cancelled.
template <class T>
asio::awaitable<T> withinAsync(asio::awaitable<T> work, std::shared_ptr<const Platform::Clock> clock,
                               std::chrono::milliseconds limit) {
    auto bounded = BeforeAsync(std::move(work), std::move(clock), limit);
    auto outcome = co_await std::move(bounded);
    // An empty outcome means the limit passed first. NativeHost::RunAsync turns exactly this code
    // into a timeout reply and rethrows other system errors, so the two must stay in step.
    if (!outcome) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*outcome);
}

// Gives nothing for text that is not JSON, for a root that is not an object, and when one of the
// three members is missing or not a string. Only presence and type are checked: an empty string
// passes, and further members are ignored.
std::optional<PairNativeResult::Paired> readPaired(std::string_view body) {
    error_code ec;
    const auto root = boost::json::parse(body, ec);
    if (ec || !root.is_object()) return std::nullopt;
    const auto& object = root.get_object();
    const auto text = [&](std::string_view name) -> const boost::json::string* {
        const auto* value = object.if_contains(name);
        return value ? value->if_string() : nullptr;
    };
    const auto* secret = text("pairingSecret");
    const auto* bridge = text("bridgeId");
    const auto* token = text("mcpToken");
    if (!secret || !bridge || !token) return std::nullopt;
    return PairNativeResult::Paired{std::string(*secret), std::string(*bridge), std::string(*token)};
}

// Prefers the error the daemon sent. If the body cannot be read as one, or the record breaks a
// rule, only the status is left: 503 with an unusable body becomes "the daemon answered HTTP 503".
Protocol::TovraError refusalOf(unsigned status, std::string_view body) {
    try {
        auto error = Protocol::RecordInfo<Protocol::TovraError>::Read(body);
        if (!Protocol::FirstViolation(error)) return error;
    } catch (const Protocol::JsonError&) {}
    return tovraError(Protocol::ErrorCode::InternalError, "the daemon answered HTTP " + std::to_string(status), true);
}

} // namespace

LocalNativeDaemon::LocalNativeDaemon(Config::CliEnvironment env, std::shared_ptr<const IListenerOwner> owner,
                                     std::chrono::milliseconds timeout, std::shared_ptr<const Platform::Clock> clock)
    : env_(std::move(env)), owner_(std::move(owner)), timeout_(timeout),
      clock_(clock ? std::move(clock) : Platform::SystemClock::Instance()) {
    // The parameter has been moved from by now, so the member has to be tested.
    if (!owner_) throw std::invalid_argument("owner");
}

std::optional<std::string> LocalNativeDaemon::ReadAdminToken() const {
    auto token = Storage::AdminToken::TryRead(env_.DataDir / "admin.token");
    // Two levels of result: an empty outer one is a failed read and throws, while the inner one
    // may itself be empty and is returned as "no token".
    if (!token)
        throw NativeDaemonException(
            tovraError(Protocol::ErrorCode::InternalError, "the admin token could not be read", true));
    return std::move(*token);
}

// Hands over a socket only once the process at its server end has been found and has passed
// IsTrusted. While a busy listener is being watched the loop has no time limit of its own, so
// callers run this under withinAsync.
asio::awaitable<std::expected<tcp::socket, LocalNativeDaemon::ConnectFailure>> LocalNativeDaemon::ConnectAsync() {
    const auto port = static_cast<std::uint16_t>(env_.HttpPort);
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    // Opened ahead of the connect so that the descriptor is marked close-on-exec before it carries
    // a connection that a started program could inherit.
    socket.open(tcp::v4(), ec);
    if (ec) co_return std::unexpected(ec);
    Platform::setCloseOnExec(socket.native_handle());
    // A failure here is tolerated: ec is not looked at, and local_endpoint sets it anew.
    socket.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint daemon(asio::ip::address_v4::loopback(), port);
    auto [connectError] = co_await socket.async_connect(daemon, asTuple);
    if (connectError) co_return std::unexpected(connectError);
    // The client's own address and port single out this connection among others to the same daemon
    // port.
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return std::unexpected(ec);

    const auto until = clock_->Now() + AcceptWait;
    bool busyListener = false;
    for (;;) {
        if (const auto pid = owner_->FindServerPid(local, port)) {
            if (!owner_->IsTrusted(*pid)) co_return std::unexpected(UntrustedListener{});
            // Kept for ExtensionPortHasSameOwnerAsync; a failed check leaves the earlier value in
            // place.
            adminListenerPid_ = *pid;
            co_return std::move(socket);
        }
        // A server end closed before anyone could be seen holding it (taken and closed at once, as
        // a daemon with no room for another connection may do): the connection is over, and
        // nothing was sent on it.
        if (const auto closed = closedByPeer(socket)) co_return std::unexpected(*closed);
        // Passing this check only slows the polling: the connection must still be taken by a
        // process that passes the check at the top of the loop. With the default limit of five
        // seconds about three remain, some 30 rounds of 100 ms.
        if (!busyListener && clock_->Now() >= until) {
            // Still in the listener's queue, or held by a process that cannot be seen. A listener
            // of this user alone is this user's daemon, busy; anything else is not to be trusted.
            const auto listener = owner_->FindListenerPid(port);
            if (!listener || !owner_->IsTrusted(*listener)) co_return std::unexpected(UntrustedListener{});
            busyListener = true;
        }
        auto pause = Async::Wakeup::ForAsync(clock_, busyListener ? BusyPoll : AcceptPoll);
        co_await std::move(pause);
    }
}

asio::awaitable<std::expected<LocalNativeDaemon::Response, LocalNativeDaemon::ConnectFailure>>
LocalNativeDaemon::SendAsync(std::string method, std::string target, std::string token,
                             std::optional<std::string> body) {
    Protocol::WipeOnExit wipeToken(token);
    // The closure has to be a named local. Its coroutine reaches the captures through the closure
    // object, so a temporary would be gone before the work runs.
    auto exchange = [this, &method, &target, &token,
                     &body]() -> asio::awaitable<std::expected<Response, ConnectFailure>> {
        auto connected = co_await ConnectAsync();
        if (!connected) co_return std::unexpected(connected.error());
        tcp::socket socket = std::move(*connected);

        http::request<http::string_body> request{http::string_to_verb(method), target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(env_.HttpPort));
        request.set("X-Tovra-Admin", token);
        request.set(http::field::connection, "close");
        if (body) {
            request.set(http::field::content_type, "application/json");
            request.body() = *body;
        }
        // Must follow the body, because it derives Content-Length from it; a GET without a body
        // gets no such header.
        request.prepare_payload();
        auto [writeError, written] = co_await http::async_write(socket, request, asTuple);
        if (writeError) co_return std::unexpected(writeError);

        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(MaxBody);
        auto [readError, read] = co_await http::async_read(socket, buffer, parser, asTuple);
        if (readError) co_return std::unexpected(readError);
        error_code ignored;
        // The reply is already complete, so an error while closing changes nothing.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        auto response = parser.release();
        co_return Response{response.result_int(), std::move(response.body())};
    };
    auto work = withinAsync(exchange(), clock_, timeout_);
    co_return co_await std::move(work);
}

// Without a token nothing is sent and the connection alone decides: a listener that passes the
// check must belong to another data folder, and a refused connection means no daemon. Failures
// that fit none of the results are thrown.
asio::awaitable<DaemonProbe> LocalNativeDaemon::ProbeAsync() {
    auto token = ReadAdminToken();
    if (!token) {
        auto connect = withinAsync(ConnectAsync(), clock_, timeout_);
        auto connected = co_await std::move(connect);
        if (connected) co_return DaemonProbe::OtherDataDir;
        if (std::holds_alternative<UntrustedListener>(connected.error())) co_return DaemonProbe::OtherUser;
        const auto ec = std::get<error_code>(connected.error());
        if (ec == asio::error::connection_refused) co_return DaemonProbe::NotRunning;
        throw connectionFailed(ec);
    }
    auto request = SendAsync("GET", "/admin/status", std::move(*token), std::nullopt);
    auto sent = co_await std::move(request);
    if (sent) {
        if (sent->Status == 200) co_return DaemonProbe::Running;
        // The process passed the listener check but rejects this folder's token, so it serves
        // another folder.
        if (sent->Status == 401) co_return DaemonProbe::OtherDataDir;
        throw NativeDaemonException(
            tovraError(Protocol::ErrorCode::ConnectionLost,
                       "unexpected answer HTTP " + std::to_string(sent->Status) + " from the daemon port", true));
    }
    if (std::holds_alternative<UntrustedListener>(sent.error())) co_return DaemonProbe::OtherUser;
    const auto ec = std::get<error_code>(sent.error());
    if (ec == asio::error::connection_refused) co_return DaemonProbe::NotRunning;
    throw connectionFailed(ec);
}

asio::awaitable<PairNativeResult> LocalNativeDaemon::PairNativeAsync(std::string browserId, std::string extensionId) {
    auto token = ReadAdminToken();
    // Ends before any connection is opened; NativeHost reports this like a 401, as a daemon with a
    // different data folder.
    if (!token) co_return PairNativeResult{PairNativeResult::Unauthorized{}};
    Protocol::JsonWriter writer;
    writer.BeginObject();
    writer.Key("browserId");
    writer.String(browserId);
    writer.Key("extensionId");
    writer.String(extensionId);
    writer.EndObject();
    auto request = SendAsync("POST", "/admin/pair-native", std::move(*token), writer.Take());
    auto sent = co_await std::move(request);
    if (!sent) {
        if (std::holds_alternative<UntrustedListener>(sent.error()))
            co_return PairNativeResult{PairNativeResult::OtherUser{}};
        throw connectionFailed(std::get<error_code>(sent.error()));
    }
    // The body may carry the pairing secret and the MCP token. readPaired copies its strings, so
    // wiping the body on return or throw leaves the result intact.
    Protocol::WipeOnExit wipeBody(sent->Body);
    if (sent->Status == 200) {
        auto paired = readPaired(sent->Body);
        if (!paired)
            throw NativeDaemonException(
                tovraError(Protocol::ErrorCode::ProtocolMismatch, "malformed pair-native reply", false));
        co_return PairNativeResult{std::move(*paired)};
    }
    if (sent->Status == 401) co_return PairNativeResult{PairNativeResult::Unauthorized{}};
    // Reached for every status other than 200 and 401.
    co_return PairNativeResult{PairNativeResult::Failed{refusalOf(sent->Status, sent->Body)}};
}

asio::awaitable<bool> LocalNativeDaemon::ExtensionPortHasSameOwnerAsync() {
    // No connect has succeeded yet, so there is no process to compare with. Callers have to probe
    // or pair first on this same object.
    if (adminListenerPid_ == 0) co_return false;
    const auto pid = owner_->FindListenerPid(static_cast<std::uint16_t>(env_.WsPort));
    co_return pid&&* pid == adminListenerPid_;
}

} // namespace Tovra::Bridge::Native
