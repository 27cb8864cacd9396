/*
 * Formats HTTP response heads and carries out what a handler asks of its request's context: read
 * the body, set a response, start an event stream or take the connection for a WebSocket. The
 * state is in Impl, and its mode decides what is still possible. StartEventStreamAsync and
 * TakeUpgrade both need Buffered and both leave it, so only one of them can have the connection;
 * SendEventAsync needs Streaming. Respond and Response only touch the stored response and write
 * nothing to the socket.
 */
#include "Net/HttpContextImpl.hpp"
#include "Net/HttpRequestImpl.hpp"
#include "Net/HttpUpgrade.hpp"
#include "Protocol/AsciiText.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tovra::Bridge::Net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The ASCII ranges are spelled out because std::isalnum follows the locale.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate() {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // Formatted once a second per thread: every response carries it.
    thread_local std::time_t formattedAt = -1;
    thread_local std::string formatted;
    // Each thread has its own cache, so no lock is needed. The initial -1 differs from the current
    // time, which makes the first call format.
    if (now == formattedAt) return formatted;
    std::tm utc{};
    // gmtime_r fills the caller's struct, where gmtime would share one static result between
    // threads. Its tm_wday counts from Sunday as 0 and tm_mon from January as 0, which is the
    // order of the two arrays.
    gmtime_r(&now, &utc);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    formatted = text.data();
    formattedAt = now;
    return formatted;
}

} // namespace

// Returns the status line, the handler's headers, the server's own framing headers and the closing
// blank line. A bad header throws while nothing has been sent yet, since the head is only text
// here.
std::string formatResponseHead(const HttpResponse& response, const ResponseFraming& framing) {
    const auto status = static_cast<http::status>(response.status);
    std::string head;
    head.reserve(256);
    head += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    const auto reason = http::obsolete_reason(status);
    head.append(reason.data(), reason.size());
    head += "\r\n";
    const auto line = [&head](std::string_view name, std::string_view value) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    };
    bool hasDate = false;
    for (const auto& [name, value] : response.headers) {
        // all_of is true for an empty range, so the empty name needs its own test.
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
            throw std::invalid_argument("response header name is not a token");
        }
        // A CR or LF would end the line early and turn the rest of the value into further header
        // lines. The explicit length 3 keeps the NUL in the search set; without it the literal
        // would stop before it.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw std::invalid_argument("response header value holds CR, LF or NUL");
        }
        // These would compete with the lines written below from `framing`, and the client could
        // then misjudge where the body ends.
        if (Protocol::EqualsIgnoreAsciiCase(name, "Content-Length") ||
            Protocol::EqualsIgnoreAsciiCase(name, "Transfer-Encoding") ||
            Protocol::EqualsIgnoreAsciiCase(name, "Connection")) {
            throw std::invalid_argument("response framing headers are the server's own");
        }
        hasDate = hasDate || Protocol::EqualsIgnoreAsciiCase(name, "Date");
        line(name, value);
    }
    if (!hasDate) line("Date", httpDate());
    if (framing.contentLength) line("Content-Length", std::to_string(*framing.contentLength));
    // Only a departure from the version's default is spelled out: HTTP/1.0 closes unless told
    // otherwise, HTTP/1.1 stays open. So version 11 with keepAlive true writes no Connection line.
    if (framing.version == 10 && framing.keepAlive) line("Connection", "keep-alive");
    if (framing.version != 10 && !framing.keepAlive) line("Connection", "close");
    if (framing.chunked) line("Transfer-Encoding", "chunked");
    head += "\r\n";
    return head;
}

// Reads the request message, so it has to be asked before TakeUpgrade moves that message away.
bool HttpContext::Impl::MayKeepAlive() const { return !serverStopping.load() && request.impl().message.keep_alive(); }

HttpContext::HttpContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpContext::~HttpContext() = default;

HttpRequest& HttpContext::Request() { return impl_->request; }
const HttpRequest& HttpContext::Request() const { return impl_->request; }
ListenerId HttpContext::Listener() const { return impl_->listener; }
std::uint16_t HttpContext::LocalPort() const { return impl_->localPort; }

// The first exact, case-sensitive match wins. A value that is present but empty gives an empty
// view, not nullopt.
std::optional<std::string_view> HttpContext::RouteValue(std::string_view name) const {
    for (const auto& [key, value] : impl_->routeValues) {
        if (key == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

// The source is taken out of the state, so the body is read from it once; later calls measure the
// stored body against their own limit. A failed read is remembered: TooLong at 100 bytes stays
// TooLong when asked again with 1000. A body of 500 bytes already read whole is TooLong for a
// limit of 100, yet Whole again for 1000.
asio::awaitable<HttpContext::BodyOutcome> HttpContext::ReadBodyAsync(std::size_t maxBytes) {
    auto& state = *impl_;
    if (state.bodyRefused) {
        co_return *state.bodyRefused;
    }
    if (auto* source = std::exchange(state.bodySource, nullptr)) {
        auto reading = source->ReadBodyAsync(state, maxBytes);
        const auto outcome = co_await std::move(reading);
        if (outcome != BodyOutcome::Whole) {
            state.bodyRefused = outcome;
        }
        co_return outcome;
    }
    co_return state.request.Body().size() > maxBytes ? BodyOutcome::TooLong : BodyOutcome::Whole;
}

HttpResponse& HttpContext::Response() { return impl_->response; }
void HttpContext::Respond(HttpResponse response) { impl_->response = std::move(response); }

void HttpContext::Abort() { impl_->aborted = true; }
bool HttpContext::IsAborted() const { return impl_->aborted; }
bool HttpContext::Cancelled() const { return impl_->cancelled.load() || impl_->connectionCut.load(); }

void HttpContext::OnCompleted(std::function<void()> callback) { impl_->completed.push_back(std::move(callback)); }

// Also true after TakeUpgrade, when the mode is HandedOff.
bool HttpContext::ResponseStarted() const { return impl_->mode != Impl::Mode::Buffered; }

// Sends the status and headers of the stored response as the stream's head; its body is not sent.
// Returns false when the write fails.
asio::awaitable<bool> HttpContext::StartEventStreamAsync() {
    auto& state = *impl_;
    if (state.mode != Impl::Mode::Buffered) {
        throw std::logic_error("the response has already started");
    }
    const unsigned version = state.request.Version() == 10 ? 10 : 11;
    HttpResponse headers = state.response;
    headers.SetHeader("Content-Type", "text/event-stream");
    if (!headers.Header("Cache-Control")) {
        headers.SetHeader("Cache-Control", "no-cache");
    }
    // HTTP/1.0 has no chunked coding: the stream then ends when the connection closes.
    const bool chunked = version == 11;
    const bool keepAlive = chunked && state.MayKeepAlive();
    // This can throw on a bad header, so it comes before the mode changes: the response then still
    // counts as not started.
    const auto head = formatResponseHead(headers, {.version = version, .keepAlive = keepAlive, .chunked = chunked});
    state.chunked = chunked;
    state.keepAlive = keepAlive;
    // Set before the write suspends, so a second start throws meanwhile. It stays set if the write
    // fails, as part of the head may already be out.
    state.mode = Impl::Mode::Streaming;

    auto [ec, written] =
        co_await asio::async_write(state.stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) {
        state.streamBroken = true;
        co_return false;
    }
    co_return true;
}

// Await each call before making the next: async_write may send in several pieces, and overlapping
// writes could mix. After a failed write, every further call returns false without touching the
// stream.
asio::awaitable<bool> HttpContext::SendEventAsync(std::string_view data, std::string_view eventName) {
    auto& state = *impl_;
    if (state.mode != Impl::Mode::Streaming) {
        throw std::logic_error("no event stream has started");
    }
    if (eventName.find_first_of("\r\n") != std::string_view::npos) {
        throw std::invalid_argument("event name holds CR or LF");
    }
    if (state.streamBroken) {
        co_return false;
    }
    std::string text;
    text.reserve(data.size() + eventName.size() + 16);
    if (!eventName.empty()) {
        text.append("event: ").append(eventName).append("\n");
    }
    // Every line of the data is a "data:" line of its own; CR LF, CR and LF all end a line.
    std::size_t start = 0;
    // "a\r\nb" ends its first line at 1, skips the LF at 2 and goes on at 3, giving "data: a" and
    // "data: b". Empty data still gives one empty "data: " line, and a trailing newline adds one.
    while (true) {
        const auto end = data.find_first_of("\r\n", start);
        text.append("data: ").append(data.substr(start, end == std::string_view::npos ? end : end - start));
        text.push_back('\n');
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
        if (data[end] == '\r' && start < data.size() && data[start] == '\n') {
            ++start;
        }
    }
    // The blank line is what makes the client dispatch the event.
    text.push_back('\n');

    boost::system::error_code ec;
    // The text is never empty here, which matters because a chunk of size zero would end the body.
    if (state.chunked) {
        std::tie(ec, std::ignore) = co_await asio::async_write(state.stream, http::make_chunk(asio::buffer(text)),
                                                               asio::as_tuple(asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(state.stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
        state.streamBroken = true;
        co_return false;
    }
    co_return true;
}

// Moves the request message, stream and buffer out together, so the context must not use them
// afterwards. The buffer goes along because it can hold bytes already read from the connection.
HttpUpgrade HttpContext::TakeUpgrade() {
    auto& state = *impl_;
    if (state.mode != Impl::Mode::Buffered || !state.request.IsWebSocketUpgrade()) {
        throw std::logic_error("only a WebSocket upgrade request that has no answer yet can take over its connection");
    }
    // Leaving Buffered makes a later StartEventStreamAsync, SendEventAsync or TakeUpgrade throw
    // instead of using the moved stream.
    state.mode = Impl::Mode::HandedOff;
    // From here on the connection is the WebSocket's: what bounds it is no longer the listener's cap.
    if (state.slot != nullptr) {
        state.slot->Leave();
    }
    return HttpUpgrade{std::move(state.request.impl().message), std::move(state.stream), std::move(state.buffer)};
}

} // namespace Tovra::Bridge::Net
