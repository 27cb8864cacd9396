/*
 * Dials a WebSocket URL in one coroutine and hands back an open connection. The URL and the extra
 * headers are checked first, so a bad call fails before any lookup. Then come resolving,
 * connecting, TLS for secure URLs and the HTTP upgrade, each needing the result of the one before;
 * a network failure comes back as an error code. Bytes read past the server's answer go into
 * WebSocket::Adopt with the stream, since they may already hold the first frames.
 */
#include "Net/WebSocketClient.hpp"

#include "Net/WebSocketError.hpp"
#include "Net/WebSocketHandshake.hpp"
#include "Platform/CloseOnExec.hpp"
#include "Protocol/AsciiText.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ConnectResult = std::expected<WebSocket, error_code>;

namespace {

// Makes an operation yield its error code as a tuple element instead of throwing, so the
// coroutines can return it in their std::expected.
constexpr auto kClientAsTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool Secure = false;
    std::string Host; // for the resolver and certificate checks (IPv6 without brackets)
    // True for IP literals, which get no SNI because that extension carries DNS names only.
    bool HostIsAddress = false;
    std::uint16_t Port = 0;
    std::string HostHeader; // host[:port], IPv6 in brackets
    std::string RequestTarget;
};

// The percent sign is not accepted, so a host with an escape, such as a%2Eb, is refused instead of
// reaching the resolver undecoded.
bool isRegNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::optional<Target> parseTarget(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url); // refuses fragments, which ws URLs may not have
    if (!parsed) return std::nullopt;
    const boost::urls::url_view u = *parsed;
    Target t;
    switch (u.scheme_id()) {
    case boost::urls::scheme::ws:
        t.Secure = false;
        break;
    case boost::urls::scheme::wss:
        t.Secure = true;
        break;
    default:
        return std::nullopt;
    }
    // Credentials in the URL are refused rather than dropped silently, as nothing here would send
    // them.
    if (!u.has_authority() || u.has_userinfo()) return std::nullopt;

    std::string hostForHeader;
    switch (u.host_type()) {
    case boost::urls::host_type::name: {
        const std::string_view host = u.encoded_host();
        if (host.empty()) return std::nullopt;
        for (char c : host) {
            if (!isRegNameChar(c)) return std::nullopt;
        }
        t.Host = std::string(host);
        hostForHeader = t.Host;
        break;
    }
    case boost::urls::host_type::ipv4:
        t.Host = std::string(u.encoded_host());
        t.HostIsAddress = true;
        hostForHeader = t.Host;
        break;
    case boost::urls::host_type::ipv6:
        // Printing the parsed address gives a normalised form without brackets; encoded_host()
        // would keep them.
        t.Host = u.host_ipv6_address().to_string();
        t.HostIsAddress = true;
        hostForHeader = "[" + t.Host + "]";
        break;
    default:
        return std::nullopt;
    }

    const std::uint16_t defaultPort = t.Secure ? 443 : 80;
    t.Port = defaultPort;
    if (u.has_port() && !u.port().empty()) {
        const std::string_view port = u.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars reports overflow, and the end check refuses trailing characters. The range
        // check must come before the cast, which would turn 65536 into 0.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
        t.Port = static_cast<std::uint16_t>(value);
    }
    t.HostHeader = hostForHeader;
    if (t.Port != defaultPort) {
        t.HostHeader += ":" + std::to_string(t.Port);
    }
    t.RequestTarget = std::string(u.encoded_path());
    if (t.RequestTarget.empty()) t.RequestTarget = "/";
    if (u.has_query()) {
        t.RequestTarget += "?";
        t.RequestTarget += u.encoded_query();
    }
    return t;
}

bool isHeaderNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Screens what upgradeAsync later inserts unchanged. A CR or LF in a value would end the header
// line and start another one in the request, so control characters other than tab are refused.
bool headerAllowed(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isHeaderNameChar(c)) return false;
    }
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, compare below
    // 0x20 and get UTF-8 values refused.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    constexpr std::array<std::string_view, 6> reserved{"host",           "upgrade",           "connection",
                                                       "content-length", "transfer-encoding", "te"};
    for (auto r : reserved) {
        if (Protocol::EqualsIgnoreAsciiCase(name, r)) return false;
    }
    // The whole prefix is reserved, which also keeps callers from requesting a subprotocol or an
    // extension.
    constexpr std::string_view handshakePrefix = "sec-websocket-";
    return !(
        name.size() >= handshakePrefix.size() &&
        Protocol::EqualsIgnoreAsciiCase(std::string_view(name).substr(0, handshakePrefix.size()), handshakePrefix));
}

// Built on the first secure connection without a context of its own and shared by later ones;
// initialisation of the static is thread-safe. If building it throws, the next call tries again.
std::shared_ptr<asio::ssl::context> defaultTlsContext() {
    static const std::shared_ptr<asio::ssl::context> context = [] {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        ctx->set_default_verify_paths();
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        return ctx;
    }();
    return context;
}

// Awaiting this_coro::cancellation_state never throws, unlike awaiting another coroutine.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Sends the upgrade request and checks the answer; returns the bytes read past the answer.
template <class Stream>
asio::awaitable<std::expected<std::string, error_code>> upgradeAsync(Stream& stream, const Target& target,
                                                                     const WebSocketConnectOptions& options) {
    // The same key goes out in the request and into CheckResponse, so it has to outlive the
    // exchange.
    const std::string key = WebSocketHandshake::NewClientKey();
    http::request<http::empty_body> request{http::verb::get, target.RequestTarget, 11};
    request.set(http::field::host, target.HostHeader);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    for (const auto& [name, value] : options.Headers) {
        // insert adds where set would replace, so a name given twice keeps both values.
        request.insert(name, value);
    }
    auto [writeError, written] = co_await http::async_write(stream, request, kClientAsTuple);
    if (writeError) co_return std::unexpected(writeError);
    // A cancellation can arrive when the write has already succeeded and so leaves no error;
    // without this check the coroutine would go on to wait for the answer. The checks in
    // ConnectAsync serve the same purpose.
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Stops at the end of the header; whatever came in the same read stays in the buffer.
    auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, kClientAsTuple);
    if (readError) co_return std::unexpected(readError);
    if (auto ec = WebSocketHandshake::CheckResponse(parser.get(), key)) co_return std::unexpected(ec);
    co_return boost::beast::buffers_to_string(buffer.data());
}

} // namespace

// Both arguments are taken by value so that they live in the coroutine frame across suspensions.
// upgradeAsync can take references because this frame awaits it. On an early return the local
// socket or stream is destroyed, which closes the connection.
asio::awaitable<ConnectResult> WebSocketClient::ConnectAsync(std::string url, WebSocketConnectOptions options) {
    const auto target = parseTarget(url);
    if (!target) co_return std::unexpected(make_error_code(WebSocketError::BadUrl));
    for (const auto& [name, value] : options.Headers) {
        if (!headerAllowed(name, value)) co_return std::unexpected(make_error_code(WebSocketError::BadHeader));
    }

    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(target->Host, std::to_string(target->Port), kClientAsTuple);
    if (resolveError) co_return std::unexpected(resolveError);
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));

    tcp::socket socket(executor);
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kClientAsTuple);
    if (connectError) co_return std::unexpected(connectError);
    // Asio opens sockets without close-on-exec; no program started later may inherit one.
    Platform::setCloseOnExec(socket.native_handle());
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    error_code ignored;
    // A failure here only costs latency for small frames, so it does not end the connection
    // attempt.
    socket.set_option(tcp::no_delay(true), ignored);

    if (!target->Secure) {
        auto rest = co_await upgradeAsync(socket, *target, options);
        if (!rest) co_return std::unexpected(rest.error());
        co_return WebSocket::Adopt(std::move(socket), WebSocketRole::Client, std::move(*rest));
    }

    // The stream is built on this context, so shared ownership of it is handed to Adopt along with
    // the stream.
    auto context = options.Tls ? options.Tls : defaultTlsContext();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
    // The name travels in the first handshake message, so it must be set before async_handshake.
    if (!target->HostIsAddress && SSL_set_tlsext_host_name(stream.native_handle(), target->Host.c_str()) != 1) {
        // OpenSSL leaves the reason in its per-thread error queue, which is read at once, before
        // another call can change it.
        co_return std::unexpected(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // Set on the stream, so it holds even when the caller's context has verification turned off.
    // Mode and callback must both be in place before the handshake, which is when the certificate
    // is checked.
    stream.set_verify_mode(asio::ssl::verify_peer);
    // Also covers IP literals, which are matched against the addresses in the certificate.
    stream.set_verify_callback(asio::ssl::host_name_verification(target->Host));
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kClientAsTuple);
    if (handshakeError) co_return std::unexpected(handshakeError);
    if (isCancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(make_error_code(asio::error::operation_aborted));

    auto rest = co_await upgradeAsync(stream, *target, options);
    if (!rest) co_return std::unexpected(rest.error());
    co_return WebSocket::Adopt(std::move(stream), std::move(context), WebSocketRole::Client, std::move(*rest));
}

} // namespace Tovra::Bridge::Net
