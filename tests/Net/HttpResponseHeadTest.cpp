/*
 * Checks the response heads the server writes itself against those of Beast, byte for byte.
 * beastHead builds the reference from the same HttpResponse and ResponseFraming that
 * formatResponseHead receives, so a table row needs only its inputs. Two further tests cover what
 * the comparison leaves out: the Date that is added by default, and the header lines that are
 * refused.
 */
#include "Net/HttpContextImpl.hpp"
#include "Net/HttpResponse.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tovra::Bridge::Net {
namespace {

namespace http = boost::beast::http;

// The head that Beast writes for the same response: the server used to write its heads through
// Beast's fields and serializer, and clients have seen these bytes since.
std::string beastHead(const HttpResponse& response, const ResponseFraming& framing) {
    http::response<http::empty_body> message{static_cast<http::status>(response.status), framing.version};
    // insert keeps earlier lines of the same name, where set would replace them; the two X-Two
    // lines depend on it.
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    if (framing.contentLength) message.content_length(*framing.contentLength);
    // Beast writes a Connection line only where the wish differs from the version's default:
    // "close" for 1.1, "keep-alive" for 1.0.
    message.keep_alive(framing.keepAlive);
    if (framing.chunked) message.chunked(true);
    http::response_serializer<http::empty_body> serializer{message};
    // Makes the serializer stop after the head, so that nothing of the body gets into the result.
    serializer.split(true);
    std::string out;
    boost::system::error_code ec;
    while (!serializer.is_header_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            for (const auto buffer : buffers) out.append(static_cast<const char*>(buffer.data()), buffer.size());
            // Without consume the serializer would offer the same bytes again and the loop would
            // not end.
            serializer.consume(boost::asio::buffer_size(buffers));
        });
    }
    return out;
}

TEST(ResponseHead, SameBytesAsBeastForEveryFraming) {
    // Every response in this test brings its own Date, because formatResponseHead adds a missing
    // one and beastHead does not.
    const auto json = HttpResponse::Json(200, "{}").SetHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    auto custom = HttpResponse::Text(404, "gone");
    // In lower case on purpose: if the name were not recognized, a second Date line would appear
    // and the heads would differ.
    custom.headers.emplace_back("date", "Sun, 06 Nov 1994 08:49:37 GMT");
    custom.headers.emplace_back("X-Two", "a");
    custom.headers.emplace_back("X-Two", "b");
    const auto empty = HttpResponse::Empty(204).SetHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    auto unknown = HttpResponse::Empty(599);
    unknown.headers.emplace_back("Date", "x");
    struct Case {
        const char* name;
        const HttpResponse& response;
        ResponseFraming framing;
    } cases[] = {
        {"1.1 keep-alive with length", json, {.version = 11, .keepAlive = true, .contentLength = 2}},
        {"1.1 close", json, {.version = 11, .keepAlive = false, .contentLength = 2}},
        {"1.0 keep-alive", json, {.version = 10, .keepAlive = true, .contentLength = 2}},
        {"1.0 close", json, {.version = 10, .keepAlive = false, .contentLength = 2}},
        {"own date, repeated lines", custom, {.version = 11, .keepAlive = true, .contentLength = 4}},
        {"no length (204)", empty, {.version = 11, .keepAlive = true}},
        {"zero length", empty, {.version = 11, .keepAlive = false, .contentLength = 0}},
        {"chunked stream", json, {.version = 11, .keepAlive = true, .chunked = true}},
        {"chunked, closing", json, {.version = 11, .keepAlive = false, .chunked = true}},
        {"status without a reason", unknown, {.version = 11, .keepAlive = true, .contentLength = 0}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(formatResponseHead(row.response, row.framing), beastHead(row.response, row.framing)) << row.name;
    }
}

TEST(ResponseHead, AddsTheDateWhenTheHandlerSetNone) {
    // Only the length is given, so the HTTP/1.1 checked below comes from the framing's default
    // version.
    const auto head = formatResponseHead(HttpResponse::Empty(404), {.contentLength = 0});
    EXPECT_TRUE(std::regex_search(
        head, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d "
                         "GMT\r\nContent-Length: 0\r\n\r\n$")))
        << head;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\n")) << head;
}

TEST(ResponseHead, RefusesLinesThatWouldBreakTheFraming) {
    // The first four rows are invalid as a name or value; the NUL needs the explicit size 3. The
    // last three are valid lines, refused in any letter case because they are derived from
    // ResponseFraming and would otherwise contradict it or appear twice.
    const std::pair<std::string, std::string> refused[] = {
        {"", "x"},
        {"Bad Name", "x"},
        {"X-Split", "a\r\nX-Injected: 1"},
        {"X-Nul", std::string("a\0b", 3)},
        {"Content-Length", "5"},
        {"transfer-encoding", "chunked"},
        {"CONNECTION", "close"},
    };
    for (const auto& [name, value] : refused) {
        HttpResponse response = HttpResponse::Empty(200);
        response.headers.emplace_back(name, value);
        EXPECT_THROW(formatResponseHead(response, {}), std::invalid_argument) << name;
    }
}

} // namespace
} // namespace Tovra::Bridge::Net
