#pragma once

// Private to the HTTP server frame: the connection state behind an HttpContext.

#include "Net/HttpContext.hpp"
#include "Net/ListenerSlots.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tovra::Bridge::Net {

// The connection's side of one exchange. The body is read only once the pipeline has passed
// every step in front of the route (the guards and the bearer step decide on the request line
// and the headers alone), or only by the handler for a route that leaves it to it, so a refused
// request never gets its body buffered.
class HttpBodySource {
public:
    // Reads the request's body into it, unless it is longer than `maxBytes` or the server's own
    // limit. Broken when reading failed: the connection then answers (400) or closes on its own once
    // the pipeline has returned.
    virtual boost::asio::awaitable<HttpContext::BodyOutcome> ReadBodyAsync(HttpContext::Impl& state,
                                                                           std::size_t maxBytes) = 0;

protected:
    ~HttpBodySource() = default;
};

struct HttpContext::Impl {
    enum class Mode { Buffered, Streaming, HandedOff };

    Impl(HttpRequest request, ListenerId listener, std::uint16_t localPort, boost::asio::ip::tcp::socket& stream,
         boost::beast::flat_buffer& buffer, const std::atomic<bool>& serverStopping,
         const std::atomic<bool>& connectionCut)
        : request(std::move(request)), listener(listener), localPort(localPort), stream(stream), buffer(buffer),
          serverStopping(serverStopping), connectionCut(connectionCut) {}

    HttpRequest request;
    ListenerId listener;
    std::uint16_t localPort;
    std::vector<std::pair<std::string, std::string>> routeValues;
    HttpResponse response;
    std::vector<std::function<void()>> completed;

    boost::asio::ip::tcp::socket& stream;
    boost::beast::flat_buffer& buffer;
    const std::atomic<bool>& serverStopping;
    const std::atomic<bool>& connectionCut; // the server's stop cancelled this connection

    // Where the body comes from while it is still unread; nothing once reading it was tried.
    HttpBodySource* bodySource = nullptr;
    // How that try ended, when it did not give the whole body.
    std::optional<HttpContext::BodyOutcome> bodyRefused;
    // The connection's slot of its listener, given back when the connection is handed over.
    ListenerSlots::Holder* slot = nullptr;
    Mode mode = Mode::Buffered;
    bool aborted = false;
    std::atomic<bool> cancelled{false}; // the client went away
    bool keepAlive = false;             // of a started event stream
    bool chunked = false;               // of a started event stream
    bool streamBroken = false;

    // Whether a request may keep its connection open after its answer.
    [[nodiscard]] bool MayKeepAlive() const;
};

} // namespace Tovra::Bridge::Net

#include <cstddef>
#include <optional>
#include <string>

namespace Tovra::Bridge::Net {

// How a response head frames what follows; the server writes these lines itself.
struct ResponseFraming {
    unsigned version = 11;                    // 10 or 11
    bool keepAlive = true;                    // "Connection: close" (1.1) or "Connection: keep-alive" (1.0)
    std::optional<std::size_t> contentLength; // Content-Length, when the body's length is known
    bool chunked = false;                     // Transfer-Encoding: chunked
};

// The status line and header lines of a response, through the empty line: the handler's lines in
// their order, Date when the handler set none, then the framing lines. Throws
// std::invalid_argument for a line that would break the framing: a bad name, CR, LF or NUL in a
// value, or one of the framing headers (Content-Length, Transfer-Encoding, Connection).
std::string formatResponseHead(const HttpResponse& response, const ResponseFraming& framing);

} // namespace Tovra::Bridge::Net
