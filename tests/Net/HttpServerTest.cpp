/*
 * Drives a real HttpServer over loopback TCP and checks what a client sees: routing, middleware,
 * body and time limits, connection caps, event streams, upgrades and stopping. The server and its
 * handlers run on the fixture's one pool thread, while the test thread plays the client through
 * blocking calls that pump their own io_context. Promises and AsyncSignals tie the two together: a
 * handler tells that it has started, the test then acts, and a signal lets the handler go on. A
 * test maps its routes, calls Start, and asks for the real port numbers after that. Limits
 * measured by the server's clock are reached by advancing a manual clock instead of sleeping.
 */
#include "Net/HttpServer.hpp"

#include "Async/AsyncSignal.hpp"
#include "Net/HttpContext.hpp"
#include "Net/HttpUpgrade.hpp"
#include "Platform/ManualClock.hpp"
#include "Logging/Logging.hpp"
#include "support/CapturedLog.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace Tovra::Bridge::Net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Testing::waitFor;

// Runs a coroutine on the pool and blocks the calling thread until its result is there. Call it
// from the test thread: on the pool's single thread it would wait for work that this same thread
// has to do. An exception that leaves the coroutine is stored in the future.
template <class T>
T runSync(asio::thread_pool& pool, asio::awaitable<T> work) {
    auto future = asio::co_spawn(pool, std::move(work), asio::use_future);
    return waitFor(future);
}

// Builds one whole HTTP/1.1 request. Each extra header must bring its own line end, because the
// blank line that closes the head is appended right behind them: "X-Refuse: 1\r\n" is right, while
// "X-Refuse: 1" would leave the head open.
std::string requestText(std::string_view method, std::string_view target, std::string_view body = {},
                        std::string_view extraHeaders = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A POST declares its length even when the body is empty, so it goes out with "Content-Length:
    // 0". A GET without a body gets no such line.
    if (!body.empty() || method == "POST") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += std::string(extraHeaders) + "\r\n" + std::string(body);
    return text;
}

// A plain TCP client speaking HTTP/1.1 through Beast's parser, one request at a time.
class TestClient {
public:
    // Connects at once and blocking. A refused connection leaves the constructor as a
    // boost::system::system_error, which the graceful stop test uses to see that a listener has
    // closed.
    explicit TestClient(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }

    // Blocks until the system has taken all the bytes, not until the server has read them. Nothing
    // waits for an answer here, so a test can send half a request, or two at once.
    void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

    // Reads exactly one response. Bytes that came behind it stay in buffer_ for the next call,
    // which is how two answers to one write, or a 100 followed by the final answer, are taken one
    // by one. A connection that ends first is thrown as a system_error.
    http::response<http::string_body> receive() {
        http::response<http::string_body> response;
        boost::system::error_code ec;
        // The callback and the read refer to locals of this function. That holds because drive()
        // does not return, or throw for a timeout, before the operation has completed.
        http::async_read(socket_, buffer_, response, [&](boost::system::error_code e, std::size_t) { ec = e; });
        drive();
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return response;
    }

    http::response<http::string_body> exchange(std::string_view method, std::string_view target,
                                               std::string_view body = {}, std::string_view extraHeaders = {}) {
        send(requestText(method, target, body, extraHeaders));
        return receive();
    }

    // Reads until the server ends the connection: what arrived, and how it ended.
    std::pair<std::string, boost::system::error_code> readToEnd() {
        // Bytes that an earlier receive() read too far are already out of the socket, so they are
        // put first; without them the result would miss the start.
        std::string received = takeBuffered();
        // The condition is never met, so only an error ends the reading: eof for an orderly close,
        // another code for a reset. A server that keeps the connection open makes drive() throw
        // instead.
        const auto end = readInto(received, [] { return false; });
        return {received, end};
    }

    // Reads until `text` has arrived; returns everything read so far.
    std::string readUntil(std::string_view text) {
        std::string received = takeBuffered();
        // The text is searched in everything read so far, so it is found even when it arrives
        // split over two reads. The result may hold more than the text, and those extra bytes are
        // not put back into buffer_.
        const auto end = readInto(received, [&] { return received.find(text) != std::string::npos; });
        if (end) {
            throw boost::system::system_error(end);
        }
        return received;
    }

    // Whether `text` arrives before the server ends the connection.
    bool readUntilOrEnd(std::string_view text) {
        std::string received = takeBuffered();
        readInto(received, [&] { return received.find(text) != std::string::npos; });
        return received.find(text) != std::string::npos;
    }

    tcp::socket& socket() { return socket_; }
    beast::flat_buffer& buffer() { return buffer_; }

    // Runs the client's pending operations to their end, within the hang guard.
    void drive() {
        // An io_context that has run out of work stays stopped, and a later run would return at
        // once without this restart.
        io_.restart();
        io_.run_for(Testing::FutureHangGuard);
        // Not stopped means that time ran out with an operation still pending. Cancelling makes it
        // complete with an error, and the second run lets its callback finish, so that no callback
        // is left pointing at the caller's locals when the exception unwinds them.
        if (!io_.stopped()) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.run();
            throw std::runtime_error("the server did not answer within the hang guard");
        }
    }

    void close() { socket_.close(); }

private:
    // What was read past the last response, taken out of the buffer.
    std::string takeBuffered() {
        // Copies the bytes out before clearing, since clear() drops them. Raw reads and parsed
        // reads can so follow each other on one connection without losing or repeating data.
        std::string received = beast::buffers_to_string(buffer_.data());
        buffer_.clear();
        return received;
    }

    // Appends what arrives to `received`, checking `done` before each read, until it holds or a
    // read fails; returns that read's error (none when `done` ended it).
    boost::system::error_code readInto(std::string& received, const std::function<bool()>& done) {
        std::array<char, 4096> chunk{};
        boost::system::error_code end;
        // The function calls itself from each read's completion, so a chain of reads runs inside
        // the one drive() below. It is captured by reference and must live until the chain has
        // ended.
        std::function<void()> next = [&] {
            if (done()) {
                return;
            }
            socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
                // The bytes are kept before the error is looked at, so whatever a read delivers
                // together with its error still counts as received.
                received.append(chunk.data(), n);
                if (ec) {
                    end = ec;
                    return;
                }
                next();
            });
        };
        next();
        drive();
        return end;
    }

    // Declared before the socket, which is constructed from it and must be destroyed before it.
    asio::io_context io_;
    tcp::socket socket_;
    // Holds what was read past the end of the last parsed response. It belongs to the connection,
    // so a read that bypasses receive() has to use it too, or take its content first.
    beast::flat_buffer buffer_;
};

// Makes a handler that gives a fixed 200 answer. The text is captured by value because requests
// come long after this function has returned, and co_return is what turns the lambda into a
// coroutine.
HttpHandler answer(std::string text) {
    return [text](HttpContext& context) -> asio::awaitable<void> {
        context.Respond(HttpResponse::Text(200, text));
        co_return;
    };
}

// A handler that says it has started and then waits an hour for a timer: only a cancellation
// ends it, and it tells whether that came with the request's context cancelled.
struct HangingHandler {
    // The handler keeps a pointer to this object, so the object must outlive the request. Both
    // promises can be set once, so one object serves a single request.
    HttpHandler handler() {
        return [this](HttpContext& context) -> asio::awaitable<void> {
            started.set_value();
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            // With as_tuple a cancelled wait comes back as an error code instead of an exception,
            // so the next line still runs and can report it.
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Two things must hold for true: the wait was aborted, and the context itself says it
            // is cancelled. The handler then ends without having given an answer.
            cancelled.set_value(ec == asio::error::operation_aborted && context.Cancelled());
        };
    }
    // A promise hands out its future once, so this may be called once per object; the same goes
    // for waitCancelled().
    void waitStarted() {
        auto future = started.get_future();
        waitFor(future);
    }
    bool waitCancelled() {
        auto future = cancelled.get_future();
        return waitFor(future);
    }

    // Set on the pool's thread and awaited on the test's. It marks the moment from which closing
    // the client or stopping the server hits a running handler.
    std::promise<void> started;
    std::promise<bool> cancelled;
};

// Owns the pool and the servers of one test. With a single pool thread, handlers and connection
// steps of all its servers run one at a time, and several tests build their order of events on
// that.
class HttpServerTest : public ::testing::Test {
protected:
    // Stops each server before it is destroyed, also when a failed ASSERT has left the test early.
    // A test that has already stopped its server gets a second StopAsync here, so stopping twice
    // must work.
    void TearDown() override {
        for (auto& server : servers_) {
            runSync(pool_, server->StopAsync());
        }
        servers_.clear();
    }

    // The vector holds pointers, so a reference given out earlier stays valid when a second server
    // is added and the vector grows.
    HttpServer& makeServer(HttpServerOptions options = {}) {
        servers_.push_back(std::make_unique<HttpServer>(pool_.get_executor(), options));
        return *servers_.back();
    }

    // Declared before the servers, so it is destroyed after them and their executor stays usable
    // to the end.
    asio::thread_pool pool_{1}; // the daemon's model: one event-loop thread
    std::vector<std::unique_ptr<HttpServer>> servers_;
};

// Sends requests through two listeners of one server and checks which route answers, what a miss
// looks like, and when a connection is kept or closed.
TEST_F(HttpServerTest, RoutesByPathMethodAndListener) {
    auto& server = makeServer();
    // Port 0 asks the system for a free port, so tests do not collide. The number is known only
    // after Start(), through Port(); until then the returned id stands for the listener.
    const auto admin = server.AddListener(0);
    const auto other = server.AddListener(0);
    server.Map("GET", "/admin/status", [](HttpContext& context) -> asio::awaitable<void> {
        context.Respond(HttpResponse::Text(200, "status on " + std::to_string(context.LocalPort())));
        co_return;
    });
    // The last argument limits a route to the listeners named in it. The status route above names
    // none and is reachable on both ports.
    server.Map("POST", "/admin/tokens", answer("created"), {admin});
    server.Map("DELETE", "/admin/tokens/{name}",
               [](HttpContext& context) -> asio::awaitable<void> {
                   context.Respond(HttpResponse::Text(200, "revoked " + std::string(*context.RouteValue("name"))));
                   co_return;
               },
               {admin});
    // The co_return behind the throw is never reached, but it makes the lambda a coroutine: the
    // exception comes out when the server awaits the handler, not when it calls it.
    server.Map("GET", "/fails", [](HttpContext&) -> asio::awaitable<void> {
        throw std::runtime_error("a handler bug");
        co_return;
    });
    // 6 << 20 is 6,291,456 bytes, which stays under the 8 MiB that Beast's response parser accepts
    // by default, so receive() can read it. A bigger body would need a parser with its limit
    // lifted, as the test of the connection cap does.
    std::string big(6 << 20, '\0');
    // The letters repeat every 23 bytes, a period that does not divide the usual block sizes. A
    // lost or doubled block of 4096 bytes shifts the pattern by 4096 % 23 = 2 letters, so the
    // comparison below notices it.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    server.Map("GET", "/big", answer(big));
    server.Start();
    ASSERT_NE(server.Port(admin), server.Port(other));

    // One request and the answer it must get. An empty allow stands for an answer without an Allow
    // header, because looking up a missing field gives an empty string.
    struct Case {
        ListenerId listener;
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        std::string allow;
    };
    // The path is matched without regard to case or a trailing slash, as "/ADMIN/status/" shows.
    // "/admin/tokens/" therefore means "/admin/tokens", which has a POST route but no DELETE: 405
    // with "Allow: POST", since an empty segment does not fill {name}. HEAD does not fall back to
    // the GET route.
    const std::vector<Case> cases = {
        {admin, "GET", "/admin/status", 200, "status on " + std::to_string(server.Port(admin)), ""},
        {other, "GET", "/ADMIN/status/", 200, "status on " + std::to_string(server.Port(other)), ""},
        {admin, "DELETE", "/admin/tokens/alice", 200, "revoked alice", ""},
        {other, "DELETE", "/admin/tokens/alice", 404, "", ""}, // the route is not on this port
        {admin, "DELETE", "/admin/tokens/", 405, "", "POST"},
        {admin, "HEAD", "/admin/status", 405, "", "GET"},
        {admin, "GET", "/nowhere", 404, "", ""},
    };
    // One connection per listener, reused: keep-alive across every case.
    TestClient adminClient(server.Port(admin));
    TestClient otherClient(server.Port(other));
    for (const auto& c : cases) {
        auto& client = c.listener == admin ? adminClient : otherClient;
        const auto response = client.exchange(c.method, c.target);
        EXPECT_EQ(response.result_int(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.body(), c.body) << c.method << " " << c.target;
        EXPECT_EQ(std::string(response[http::field::allow]), c.allow) << c.method << " " << c.target;
        // Error answers must keep the connection as well, or the next case on the same client
        // would fail.
        EXPECT_TRUE(response.keep_alive());
        if (c.status == 404) {
            // The explicit zero length tells the client where the empty answer ends, which a kept
            // connection needs.
            EXPECT_EQ(response[http::field::content_length], "0");
            EXPECT_EQ(response.count(http::field::content_type), 0u);
        }
    }

    // Two requests in one write are answered in order.
    adminClient.send(requestText("GET", "/admin/status") + requestText("DELETE", "/admin/tokens/bob"));
    // This read may already pull the second answer into the client's buffer; the next receive()
    // then takes it from there.
    EXPECT_EQ(adminClient.receive().body(), "status on " + std::to_string(server.Port(admin)));
    EXPECT_EQ(adminClient.receive().body(), "revoked bob");

    // An answer larger than the socket takes at once reaches the client whole, and the
    // connection goes on.
    const auto large = adminClient.exchange("GET", "/big");
    EXPECT_EQ(large.result_int(), 200u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 6 MiB.
    EXPECT_TRUE(large.body() == big);
    EXPECT_EQ(adminClient.exchange("GET", "/admin/status").result_int(), 200u);

    // A handler that throws gets a bare 500, and the connection closes.
    const auto failed = adminClient.exchange("GET", "/fails");
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body(), "");
    const auto [rest, end] = adminClient.readToEnd();
    EXPECT_EQ(rest, "");
    // The expected eof means an orderly close; a reset would show as a different error.
    EXPECT_EQ(end, asio::error::eof);
}

// Checks that steps run in the order of their Use() calls, that code after next() runs on the way
// back, and that a step which does not call next() ends the chain there.
TEST_F(HttpServerTest, MiddlewareRunsInOrderAndMayAnswerAlone) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    std::mutex mutex;
    std::vector<std::string> trace;
    // The steps run on the pool's thread and the test thread reads the trace, hence the lock.
    auto note = [&](std::string step) {
        std::lock_guard lock(mutex);
        trace.push_back(std::move(step));
    };
    server.Use([&](HttpContext&, HttpNext next) -> asio::awaitable<void> {
        note("outer");
        // Returns once everything behind this step has finished, refused or not, so "outer done"
        // is noted in each of the cases.
        co_await next();
        note("outer done");
    });
    server.Use([&](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        note("guard");
        if (context.Request().HasHeader("X-Refuse")) {
            context.Respond(HttpResponse::Json(403, R"({"code":"PERMISSION_DENIED"})"));
            // Leaving without calling next() keeps the handler from running, while the steps in
            // front still get control back.
            co_return;
        }
        co_await next();
    });
    server.Map("GET", "/x", [&](HttpContext& context) -> asio::awaitable<void> {
        note("handler");
        context.Respond(HttpResponse::Text(200, "ok"));
        co_return;
    });
    server.Start();

    struct Case {
        std::string target;
        std::string headers;
        unsigned status;
        std::string body;
        std::vector<std::string> trace;
    };
    // The trace for "/missing" shows that the steps run even when no route matches: the 404 is
    // decided at the end of the chain, so a step in front can replace it with its own answer.
    const std::vector<Case> cases = {
        {"/x", "", 200, "ok", {"outer", "guard", "handler", "outer done"}},
        {"/x", "X-Refuse: 1\r\n", 403, R"({"code":"PERMISSION_DENIED"})", {"outer", "guard", "outer done"}},
        {"/missing", "", 404, "", {"outer", "guard", "outer done"}},
        // A middleware's answer stands even where no route would serve the path.
        {"/missing", "X-Refuse: 1\r\n", 403, R"({"code":"PERMISSION_DENIED"})", {"outer", "guard", "outer done"}},
    };
    TestClient client(server.Port(listener));
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            // Cleared between requests, when no handler is running, so each case sees its own
            // steps alone.
            trace.clear();
        }
        const auto response = client.exchange("GET", c.target, {}, c.headers);
        EXPECT_EQ(response.result_int(), c.status) << c.target << " " << c.headers;
        EXPECT_EQ(response.body(), c.body) << c.target << " " << c.headers;
        if (c.status == 403) {
            EXPECT_EQ(response[http::field::content_type], "application/json");
        }
        std::lock_guard lock(mutex);
        // The trace is read as soon as the answer has arrived, yet "outer done" must be in it. The
        // test thus relies on the answer leaving only after the whole chain has returned.
        EXPECT_EQ(trace, c.trace) << c.target << " " << c.headers;
    }
}

// Checks that a step can take a parameter out of the query before the handler sees the target, and
// hand over a value of its own type. The handler answers with "target|caller|y values", so one
// string shows all three.
TEST_F(HttpServerTest, MiddlewareRemovesAQueryParameterAndAttachesData) {
    struct Caller {
        std::string name;
    };
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Use([](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        const auto tokens = context.Request().QueryValues("token");
        // Exactly one token is accepted. With "token=a&token=b" neither is picked: both stay in
        // the target and no caller is attached.
        if (tokens.size() == 1) {
            context.SetItem(Caller{"agent-" + tokens.front()});
            EXPECT_TRUE(context.Request().RemoveQueryParameter("token"));
        }
        co_await next();
    });
    server.Map("GET", "/mcp", [](HttpContext& context) -> asio::awaitable<void> {
        // The item is looked up by its type, and the pointer is null when no step has attached
        // one.
        const auto* caller = context.Item<Caller>();
        std::string ys;
        for (const auto& y : context.Request().QueryValues("y")) {
            ys += "[" + y + "]";
        }
        context.Respond(HttpResponse::Text(200, std::string(context.Request().Target()) + "|" +
                                                    (caller ? caller->name : "none") + "|" + ys));
        co_return;
    });
    server.Start();

    // In the first row "Token" is found as "token", so names are compared without case. The
    // remaining target keeps "a%20b" as it was sent, while QueryValues decodes it to "a b"; a plus
    // sign decodes to a space too. When the only parameter is removed, the question mark goes with
    // it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/mcp?x=1&Token=abc&y=a%20b", "/mcp?x=1&y=a%20b|agent-abc|[a b]"},
        {"/mcp?token=abc", "/mcp|agent-abc|"},
        {"/mcp?y=a+b&x=1", "/mcp?y=a+b&x=1|none|[a b]"},
        {"/mcp?token=a&token=b", "/mcp?token=a&token=b|none|"},
        {"/mcp", "/mcp|none|"},
    };
    TestClient client(server.Port(listener));
    for (const auto& [target, expected] : cases) {
        EXPECT_EQ(client.exchange("GET", target).body(), expected) << target;
    }
}

// Compares the raw view of a header with the parsed one. The handler prints the raw values, a bar,
// and then the parsed values, each in brackets so that white space at the edges shows.
TEST_F(HttpServerTest, RawHeaderValuesKeepWhatTheParserTrims) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Map("POST", "/raw", [](HttpContext& context) -> asio::awaitable<void> {
        std::string seen;
        for (const auto value : context.Request().RawHeaderValues("X-Secret")) {
            seen += "[" + std::string(value) + "]";
        }
        seen += "|";
        for (const auto value : context.Request().HeaderValues("X-Secret")) {
            seen += "[" + std::string(value) + "]";
        }
        context.Respond(HttpResponse::Text(200, seen));
        co_return;
    });
    server.Start();

    // Raw values lose the blanks in front but keep those behind: ": \t abc\t" gives "abc\t" raw
    // and "abc" parsed. A folded line keeps its line break raw and is joined by one space when
    // parsed. Repeated fields come in the order sent, and "X-Secrets" is not taken for "X-Secret".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-Secret: abc\r\n", "[abc]|[abc]"},
        {"x-SECRET:abc \r\n", "[abc ]|[abc]"},
        {"X-Secret: \t abc\t\r\n", "[abc\t]|[abc]"},
        {"X-Secret: a\r\nX-Other: b\r\nX-Secret: c \r\n", "[a][c ]|[a][c]"},
        {"X-Secret:\r\n", "[]|[]"},
        {"X-Secret: a\r\n b\r\n", "[a\r\n b]|[a b]"},
        {"X-Secrets: a\r\n", "|"},
    };
    TestClient client(server.Port(listener));
    for (const auto& [headers, expected] : cases) {
        // The body holds a header-like line: only the header block counts.
        client.send("POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: 14\r\n\r\nX-Secret: body");
        EXPECT_EQ(client.receive().body(), expected) << headers;
    }
}

// Checks the order in which limit and middleware decide: a request refused in front gets that
// refusal even when its body is too long, and the configured 413 is given only to one that was let
// through.
TEST_F(HttpServerTest, RefusesABodyOverTheLimitWithItsAnswerOnlyOnceTheStepsInFrontLetItThrough) {
    HttpServerOptions options;
    // The limit is inclusive: a body of 1024 bytes is served and one of 1025 is refused.
    options.maxRequestBodyBytes = 1024;
    options.bodyTooLarge = HttpResponse::Json(413, R"({"too":"long"})");
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    server.Use([](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        if (context.Request().HasHeader("X-Refuse")) {
            context.Respond(HttpResponse::Text(401, "refused"));
            co_return;
        }
        co_await next();
    });
    server.Map("POST", "/echo", [](HttpContext& context) -> asio::awaitable<void> {
        context.Respond(HttpResponse::Text(200, std::to_string(context.Request().Body().size())));
        co_return;
    });
    // A route that reads its own body asks for more than the server allows: the server's limit holds.
    server.Map(
        "POST", "/own",
        [](HttpContext& context) -> asio::awaitable<void> {
            // Asks for the largest possible size, so that the server's 1024 is the smaller of the
            // two limits and has to be the one that holds.
            auto reading = context.ReadBodyAsync(std::numeric_limits<std::size_t>::max());
            const bool whole = co_await std::move(reading) == HttpContext::BodyOutcome::Whole;
            // A handler that reads its own body chooses the answer itself: a body too long gives
            // its 400 here, not the server's 413.
            context.Respond(HttpResponse::Text(whole ? 200 : 400, whole ? "whole" : "too long"));
        },
        {}, HttpBodyRead::ByHandler);
    server.Start();
    const auto port = server.Port(listener);

    {
        TestClient client(port);
        EXPECT_EQ(client.exchange("POST", "/echo", std::string(1024, 'a')).body(), "1024");
    }
    // Builds a chunked POST, where no total length is announced. The size is written in hex, as
    // the format wants: 600 becomes "258". Two such pieces make 1200 bytes, over the limit though
    // each alone is under it, so the server has to add them up.
    const auto chunked = [](std::string_view target, std::size_t pieces, std::size_t size) {
        std::string text = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        char hex[16];
        std::snprintf(hex, sizeof hex, "%zx", size);
        for (std::size_t i = 0; i < pieces; ++i) {
            text += std::string(hex) + "\r\n" + std::string(size, 'b') + "\r\n";
        }
        return text + "0\r\n\r\n";
    };
    // Only a head: none of the announced bytes follow. The answer can come only if the server
    // judges by the declared length instead of waiting for the body.
    const auto huge = [](std::string_view extraHeaders) {
        return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999\r\n" +
               std::string(extraHeaders) + "\r\n";
    };
    struct Row {
        std::string name;
        std::string text;
        unsigned status;
        std::string body;
    };
    const Row rows[] = {
        {"a declared length over the limit", requestText("POST", "/echo", std::string(1025, 'a')), 413,
         R"({"too":"long"})"},
        {"chunks over the limit", chunked("/echo", 2, 600), 413, R"({"too":"long"})"},
        {"a huge declared length", huge(""), 413, R"({"too":"long"})"},
        {"refused in front of the route, over the limit",
         requestText("POST", "/echo", std::string(1025, 'a'), "X-Refuse: 1\r\n"), 401, "refused"},
        {"refused in front of the route, huge", huge("X-Refuse: 1\r\n"), 401, "refused"},
        {"a route's own read over the server's limit", requestText("POST", "/own", std::string(1025, 'a')), 400,
         "too long"},
        {"a route's own read of chunks over the server's limit", chunked("/own", 2, 600), 400, "too long"},
    };
    // Each row needs a client of its own, because the server closes the connection after the
    // answer.
    for (const auto& row : rows) {
        TestClient client(port);
        client.send(row.text);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), row.status) << row.name;
        EXPECT_EQ(response.body(), row.body) << row.name;
        // The body was not read to its end, and on a kept connection its remaining bytes would be
        // taken for the start of the next request.
        EXPECT_FALSE(response.keep_alive()) << row.name;
        EXPECT_EQ(client.readToEnd().second, asio::error::eof) << row.name;
    }
    {
        // Both requests share one connection: a body within the limit, even an empty one, leaves
        // it usable.
        TestClient client(port);
        EXPECT_EQ(client.exchange("POST", "/echo", std::string(), "").body(), "0");
        EXPECT_EQ(client.exchange("POST", "/echo", std::string(10, 'c')).body(), "10");
    }
    {
        // Expect: 100-continue is answered before the body is sent; a body over the limit is refused instead.
        TestClient client(port);
        client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
        // A 1xx answer has no body, so receive() returns right after its head and leaves the final
        // answer for the next call.
        EXPECT_EQ(client.receive().result_int(), 100u);
        client.send("0123456789");
        EXPECT_EQ(client.receive().body(), "10");
        client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
        // The first answer to the second request is the 413 itself, so the client was not invited
        // to send its 5000 bytes.
        EXPECT_EQ(client.receive().result_int(), 413u);
    }
}

// Checks that middleware runs on the head alone, before the server asks for the body or waits for
// it.
TEST_F(HttpServerTest, AStepInFrontOfTheRouteDecidesBeforeTheBodyIsRead) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Use([](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        if (context.Request().HasHeader("X-Refuse")) {
            context.Respond(HttpResponse::Text(403, "refused"));
            co_return;
        }
        co_await next();
    });
    server.Map("POST", "/echo", [](HttpContext& context) -> asio::awaitable<void> {
        context.Respond(HttpResponse::Text(200, std::to_string(context.Request().Body().size())));
        co_return;
    });
    server.Start();
    const auto port = server.Port(listener);

    // A refused request with a large body announced, with or without Expect: the answer comes
    // without a byte of the body sent, never a 100 Continue, and the connection closes.
    for (std::string_view expect : {"Expect: 100-continue\r\n", ""}) {
        TestClient client(port);
        // Nothing but the head is sent. If the server read the body first, it would wait for
        // 10,000,000 bytes that do not come, and receive() would fail at the hang guard.
        client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Refuse: 1\r\nContent-Length: 10000000\r\n" +
                    std::string(expect) + "\r\n");
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), 403u) << expect;
        EXPECT_FALSE(response.keep_alive());
        EXPECT_EQ(client.readToEnd().second, asio::error::eof);
    }
    // A request without a body keeps its connection after a refusal.
    {
        TestClient client(port);
        // The path has no GET route, yet the answer is 403 and not 405, because the step refuses
        // before the route is decided.
        EXPECT_EQ(client.exchange("GET", "/echo", {}, "X-Refuse: 1\r\n").result_int(), 403u);
        // Sent on the same connection, which proves that it was kept after the refusal.
        EXPECT_EQ(client.exchange("POST", "/echo", "abc").body(), "3");
    }
}

// With HttpBodyRead::ByHandler the handler is entered before the body is read and decides whether
// to read it. The table checks the answer and whether the connection can go on, which depends on
// whether the body was read to its end.
TEST_F(HttpServerTest, ARouteThatReadsItsOwnBodyDecidesOnTheHeadFirst) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    // Refuses on a header without reading the body; else reads at most 8 bytes of it (twice: the
    // second read gives what the first did) and tells what came.
    server.Map(
        "POST", "/own",
        [](HttpContext& context) -> asio::awaitable<void> {
            if (context.Request().HasHeader("X-Refuse")) {
                context.Respond(HttpResponse::Text(403, "refused"));
                co_return;
            }
            // Eight bytes are allowed, and exactly eight still count as whole; nine announced, or
            // twelve arriving in chunks, are too long.
            auto reading = context.ReadBodyAsync(8);
            const auto outcome = co_await std::move(reading);
            auto again = context.ReadBodyAsync(8);
            // The body can be taken from the socket once, so a second read has to repeat the first
            // outcome instead of waiting for more bytes.
            if (co_await std::move(again) != outcome) {
                context.Respond(HttpResponse::Text(500, "a second read differs"));
                co_return;
            }
            context.Respond(HttpResponse::Text(200, outcome == HttpContext::BodyOutcome::Whole
                                                        ? "whole " + context.Request().Body()
                                                        : outcome == HttpContext::BodyOutcome::TooLong ? "too long"
                                                                                                       : "broken"));
        },
        {}, HttpBodyRead::ByHandler);
    // Does not read a body at all. A plain GET leaves nothing behind and keeps the connection, so
    // this route also serves as the follow-up request below.
    server.Map("GET", "/none", answer("none"), {}, HttpBodyRead::ByHandler);
    server.Start();
    const auto port = server.Port(listener);

    const std::string own = "POST /own HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string chunked = own + "Transfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        std::string text; // what the client sends before it waits for the answer
        unsigned status;
        std::string body;
        bool keepAlive;
    };
    // In the chunked rows the pieces add up: 6 + 6 = 12 is over 8 and is answered although the
    // closing chunk has not come, while 3 + 5 = 8 fits. The row that announces 9 bytes and asks to
    // continue gets its 200 first, with no 100 before it.
    const Row rows[] = {
        // Answered on the head: nothing of the announced body is sent, and the connection closes.
        {"refused with a large body announced", own + "X-Refuse: 1\r\nContent-Length: 10000000\r\n\r\n", 403,
         "refused", false},
        {"refused, asked to continue", own + "X-Refuse: 1\r\nContent-Length: 10000000\r\nExpect: 100-continue\r\n\r\n",
         403, "refused", false},
        {"a declared length over the limit, asked to continue",
         own + "Content-Length: 9\r\nExpect: 100-continue\r\n\r\n", 200, "too long", false},
        {"a route that takes no body", "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n", 200,
         "none", false},
        // Measured by what came: reading stops past the limit, whatever is still to come.
        {"chunks over the limit, more to come", chunked + "6\r\nabcdef\r\n6\r\nghijkl\r\n", 200, "too long", false},
        // Within the limit: read whole, and the connection serves on.
        {"exactly the limit", own + "Content-Length: 8\r\n\r\n12345678", 200, "whole 12345678", true},
        {"chunks within the limit", chunked + "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", 200, "whole abcdefgh", true},
        {"no body", own + "Content-Length: 0\r\n\r\n", 200, "whole ", true},
    };
    for (const auto& row : rows) {
        TestClient client(port);
        client.send(row.text);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), row.status) << row.name;
        EXPECT_EQ(response.body(), row.body) << row.name;
        EXPECT_EQ(response.keep_alive(), row.keepAlive) << row.name;
        // The header is a promise, so the connection itself is tried as well: a kept one must
        // serve another request, and a closed one must reach its end.
        if (row.keepAlive) {
            EXPECT_EQ(client.exchange("GET", "/none").body(), "none") << row.name;
        } else {
            EXPECT_EQ(client.readToEnd().second, asio::error::eof) << row.name;
        }
    }

    // Asked to continue within the limit: the body is asked for only when the handler reads it.
    TestClient client(port);
    client.send(own + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The 100 arrives while no byte of the body has been sent, so it was the handler's read that
    // caused it.
    EXPECT_EQ(client.receive().result_int(), 100u);
    client.send("abc");
    EXPECT_EQ(client.receive().body(), "whole abc");
}

// Chunk extensions and trailers are not part of the body, so the body limit does not cover them.
// This checks that they have limits of their own and that ordinary use stays under these.
TEST_F(HttpServerTest, ChunkLinesAndTrailersHaveLimits) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Map("POST", "/echo", [](HttpContext& context) -> asio::awaitable<void> {
        context.Respond(HttpResponse::Text(200, context.Request().Body()));
        co_return;
    });
    server.Start();
    const auto port = server.Port(listener);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

    {
        // Extensions and a few trailers as a real client may send them.
        TestClient client(port);
        // The chunk extension and both trailers are accepted and leave no trace in the body: "abc"
        // and "de" make "abcde".
        client.send(head + "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");
        EXPECT_EQ(client.receive().body(), "abcde");
    }
    // Holds exactly 32 trailer lines, the most that is accepted. The closing blank line is left
    // out so that one more line can be added afterwards.
    std::string manyTrailers = head + "1\r\na\r\n0\r\n";
    for (int i = 0; i < 32; ++i) {
        manyTrailers += "X-T" + std::to_string(i) + ": 1\r\n";
    }
    {
        // The limit counts the trailer lines alone, not the header's fields.
        TestClient client(port);
        client.send(manyTrailers + "\r\n");
        EXPECT_EQ(client.receive().body(), "a");
    }
    // X-T32 is the 33rd line, since the count starts at X-T0. It turns the accepted request into
    // one that must be refused.
    manyTrailers += "X-T32: 1\r\n";
    struct Row {
        std::string name;
        std::string text; // sent without an end where the line is endless
    };
    // The endless rows stop after 64 KiB without a line end. They are answered only if the server
    // counts while it reads, rather than waiting for the line to be complete. The rows of 9000
    // bytes are well formed and fail on their length alone.
    const Row rows[] = {
        {"endless chunk extension", head + "5;" + std::string(64 * 1024, 'e')},
        {"chunk extension over the limit", head + "1;" + std::string(9000, 'e') + "\r\na\r\n0\r\n\r\n"},
        {"endless trailer line", head + "1\r\na\r\n0\r\nX-T: " + std::string(64 * 1024, 't')},
        {"trailer block over the limit", head + "0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n"},
        {"too many trailer lines", manyTrailers + "\r\n"},
    };
    for (const auto& row : rows) {
        TestClient client(port);
        client.send(row.text);
        const auto response = client.receive();
        EXPECT_EQ(response.result_int(), 400u) << row.name;
        // After a framing error the server cannot tell where a next request would begin, so the
        // connection is not kept.
        EXPECT_FALSE(response.keep_alive()) << row.name;
    }
}

TEST_F(HttpServerTest, ANewConnectionMustSpeakSoon) {
    // Time on this clock moves only when the test advances it, so the limit is reached without
    // waiting for real time to pass.
    const auto clock = std::make_shared<Platform::ManualClock>();
    HttpServerOptions options;
    options.firstByteTimeout = std::chrono::milliseconds(200);
    options.clock = clock;
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    server.Map("GET", "/hello", answer("hello"));
    server.Start();
    const auto port = server.Port(listener);

    // Silent: closed once the first-byte time has passed, long before the keep-alive time.
    TestClient silent(port);
    // The server sets its timer on its own thread some time after the connect. Advancing earlier
    // could move the clock before the limit is set; the limit would then start from the new time
    // and not be reached.
    Testing::waitUntil([&] { return clock->PendingWakes() == 1; }, "the first-byte limit of the new connection");
    clock->Advance(options.firstByteTimeout);
    EXPECT_EQ(silent.readToEnd(), std::make_pair(std::string(), boost::system::error_code(asio::error::eof)));
}

// With every slot of a listener taken, a newcomer displaces the connection that has waited longest
// without a request in flight; a connection whose request is in flight keeps its slot, and when
// every one has one the newcomer is closed at once.
TEST_F(HttpServerTest, AtTheCapANewcomerDisplacesOnlyAConnectionWithoutARequestInFlight) {
    // More than the loopback buffers hold: the answer's write waits for a client that does not read.
    const auto unread = std::make_shared<const std::string>(32 * 1024 * 1024, 'x');
    // How the connection that holds the only slot got where it is.
    enum class Holding { Sent, Answered, Handled };
    struct Row {
        const char* name;
        std::string request; // what it sent, if anything
        Holding how;
        bool displaced;
    };
    // The two rows with an unread answer differ only in status: a connection stuck on a 403 can be
    // displaced, one stuck on a 200 keeps its slot.
    const Row rows[] = {
        {"silent since its accept", "", Holding::Sent, true},
        {"a head not yet whole", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n", Holding::Sent, true},
        {"idle after its answer", requestText("GET", "/hello"), Holding::Answered, true},
        {"an error answer it does not take", requestText("GET", "/refused"), Holding::Handled, true},
        {"a handler at work", requestText("GET", "/work"), Holding::Handled, false},
        {"an answer it does not take", requestText("GET", "/large"), Holding::Handled, false},
    };
    for (const auto& row : rows) {
        HttpServerOptions options;
        // With one slot the holder is the only candidate, so each row shows directly whether its
        // state protects the connection.
        options.maxConnectionsPerListener = 1;
        // Bounds the StopAsync at the end of each round, so that a connection still open cannot
        // hold it up for long.
        options.shutdownTimeout = std::chrono::milliseconds(50);
        auto& server = makeServer(options);
        const auto listener = server.AddListener(0);
        // Each handler tells when it has run; the answer then leaves before anything else runs on
        // the server's one thread, so a newcomer's accept comes after it.
        std::promise<void> ran;
        Async::AsyncSignal release;
        server.Map("GET", "/hello", answer("hello"));
        server.Map("GET", "/refused", [&](HttpContext& context) -> asio::awaitable<void> {
            ran.set_value();
            context.Respond(HttpResponse::Text(403, *unread));
            co_return;
        });
        server.Map("GET", "/large", [&](HttpContext& context) -> asio::awaitable<void> {
            ran.set_value();
            context.Respond(HttpResponse::Text(200, *unread));
            co_return;
        });
        server.Map("GET", "/work", [&](HttpContext& context) -> asio::awaitable<void> {
            ran.set_value();
            co_await release.WaitAsync();
            context.Respond(HttpResponse::Text(200, "done"));
        });
        server.Start();
        const auto port = server.Port(listener);

        TestClient holder(port);
        // For the silent row the request is empty and nothing is written; the connection then
        // exists without having spoken.
        holder.send(row.request);
        if (row.how == Holding::Answered) {
            EXPECT_EQ(holder.receive().body(), "hello") << row.name;
        } else if (row.how == Holding::Handled) {
            // Waits until the handler has run, so that the newcomer meets the state the row
            // describes and not a request still on its way.
            auto handled = ran.get_future();
            waitFor(handled);
        }

        TestClient newcomer(port);
        if (row.displaced) {
            EXPECT_EQ(newcomer.exchange("GET", "/hello").body(), "hello") << row.name;
            const auto [received, end] = holder.readToEnd();
            // Any kind of end will do here, eof or reset, because it depends on what was still
            // unsent when the server cut the connection.
            EXPECT_TRUE(end) << row.name;
            EXPECT_LT(received.size(), unread->size()) << row.name;
        } else {
            boost::system::error_code ignored;
            // The server may have closed the newcomer already, so the write is allowed to fail;
            // what counts is that nothing comes back.
            asio::write(newcomer.socket(), asio::buffer(requestText("GET", "/hello")), ignored);
            EXPECT_EQ(newcomer.readToEnd().first, "") << row.name;
            // The connection in flight is still served, all of its answer.
            release.Fire();
            http::response_parser<http::string_body> parser;
            // Beast's parser stops a response body at 8 MiB by default, and the large answer has
            // 32 MiB. That is why receive() is not used here.
            parser.body_limit(boost::none);
            boost::system::error_code ec;
            http::async_read(holder.socket(), holder.buffer(), parser,
                             [&](boost::system::error_code e, std::size_t) { ec = e; });
            holder.drive();
            EXPECT_FALSE(ec) << row.name;
            EXPECT_EQ(parser.get().result_int(), 200u) << row.name;
            // 4 is the length of "done", the answer of the "/work" handler.
            EXPECT_EQ(parser.get().body().size(), row.request == requestText("GET", "/work") ? 4 : unread->size())
                << row.name;
        }
        // The handlers refer to ran and release, which end with this round, so the server is
        // stopped here and not left to TearDown.
        runSync(pool_, server.StopAsync());
    }
}

// Moves the clock on by `step` until the server ends the client's connection, and gives what
// arrived before the end and how it ended. The server sets its limits on its own thread, maybe
// only after a step, so the steps go on until the end comes; how many it takes is not the point.
std::pair<std::string, boost::system::error_code> advanceUntilClosed(TestClient& client,
                                                                     Platform::ManualClock& clock,
                                                                     Platform::Clock::Duration step) {
    // Reading blocks, so it gets a thread of its own while this one moves the clock. The client
    // must not be used by anyone else until the result has been taken.
    auto ended = std::async(std::launch::async, [&client] { return client.readToEnd(); });
    Testing::waitUntil(
        [&] {
            // Waiting for zero seconds just asks whether the reader has finished. It is asked
            // before each step, so the clock is not moved again once the end was seen.
            if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                return true;
            }
            clock.Advance(step);
            return false;
        },
        "the server ending the connection");
    // Also rethrows here, on the test thread, what readToEnd() may have thrown on the other one.
    return ended.get();
}

// Sets all four limits to the same 500 ms and checks that activity starts them anew and that
// silence at each stage of a request ends the connection.
TEST_F(HttpServerTest, TimeLimitsRunFromTheLatestActivity) {
    const auto clock = std::make_shared<Platform::ManualClock>();
    HttpServerOptions options;
    options.firstByteTimeout = std::chrono::milliseconds(500);
    options.keepAliveTimeout = std::chrono::milliseconds(500);
    options.requestHeadTimeout = std::chrono::milliseconds(500);
    options.requestReadTimeout = std::chrono::milliseconds(500);
    options.clock = clock;
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    server.Map("GET", "/hello", answer("hello"));
    server.Map("POST", "/hello", answer("hello"));
    server.Start();
    const auto port = server.Port(listener);

    // Requests that keep coming keep the connection, well past the first limit (each pause is
    // shorter than a limit, together they are longer than one); silence ends it.
    TestClient busy(port);
    // Eight pauses of 100 ms make 800 ms, more than the 500 ms limit. A limit counted from the
    // accept would cut the connection after the fifth pause, while one counted from the latest
    // request is not reached.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(busy.exchange("GET", "/hello").body(), "hello") << "request " << i;
        clock->Advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(advanceUntilClosed(busy, *clock, options.keepAliveTimeout),
              std::make_pair(std::string(), boost::system::error_code(asio::error::eof)));

    // A head or a body that stops coming is cut without an answer.
    for (const std::string stalled :
         {"GET /hello HTTP/1.1\r\nHost: x\r\n", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"}) {
        TestClient slow(port);
        slow.send(stalled);
        // The first text lacks the blank line that ends the head, and the second sends 5 of its 10
        // announced bytes. Neither request is complete, so there is nothing to answer, and just
        // the fact of the end is checked, not its kind.
        const auto [received, end] = advanceUntilClosed(slow, *clock, options.requestReadTimeout);
        EXPECT_EQ(received, "") << stalled;
        EXPECT_TRUE(end) << stalled;
    }
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreLoggedAtMostOnceASecond) {
    auto log = std::make_shared<Testing::CapturedLog>();
    // Set before the server is made, so that its lines go to the captured log from the start. The
    // test puts the default configuration back once it has its lines.
    Logging::Configure({.Provider = Logging::LogProvider{"Test", log}});
    HttpServerOptions options;
    options.maxConnectionsPerListener = 1;
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    std::promise<void> started;
    Async::AsyncSignal release;
    server.Map("GET", "/work", [&](HttpContext& context) -> asio::awaitable<void> {
        started.set_value();
        co_await release.WaitAsync();
        context.Respond(HttpResponse::Text(200, "done"));
    });
    server.Start();
    const auto port = server.Port(listener);

    // The one slot is held by a request in flight: every newcomer is closed at once.
    TestClient held(port);
    held.send(requestText("GET", "/work"));
    auto startedFuture = started.get_future();
    // Until the handler runs, the held connection has no request in flight, and a newcomer could
    // take its slot instead of being refused.
    waitFor(startedFuture);
    const auto began = std::chrono::steady_clock::now();
    constexpr int refused = 30;
    for (int i = 0; i < refused; ++i) {
        TestClient over(port);
        // Waiting for each close before opening the next makes sure that the server has handled
        // every one of the 30 before the log is read.
        EXPECT_EQ(over.readToEnd().first, "");
    }
    // Rounds down to whole seconds: 1.9 seconds count as 1. The bound below adds one more line to
    // make up for that.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const auto lines = log->Lines("Tovra.Bridge.Net.HttpServer");
    Logging::Configure({});
    release.Fire();
    EXPECT_EQ(held.receive().body(), "done");

    // One line, then at most one more per second that passed, each telling what it held back.
    ASSERT_FALSE(lines.empty());
    // If the 30 connections take 0.4 seconds, seconds is 0 and at most two lines may appear; with
    // 1.2 seconds it is three. Without the throttle there would be one line per refused
    // connection.
    EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(seconds.count()) + 1u);
    // The first line has nothing before it that could have been held back, so its count must be 0.
    EXPECT_NE(lines[0].find("has 1 connections open: a new one is closed at once (0 more held back)"),
              std::string::npos)
        << lines[0];
}

// The same route exists on both ports, and a step in front cuts requests on one of them. So the
// missing answer comes from Abort() and not from the routing.
TEST_F(HttpServerTest, AbortCutsTheConnectionWithoutAnAnswer) {
    auto& server = makeServer();
    const auto cut = server.AddListener(0);
    const auto served = server.AddListener(0);
    server.Use([cut](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        if (context.Listener() == cut) {
            context.Abort();
            co_return;
        }
        co_await next();
    });
    server.Map("GET", "/x", answer("served"));
    server.Start();

    TestClient refused(server.Port(cut));
    refused.send(requestText("GET", "/x"));
    const auto [received, end] = refused.readToEnd();
    EXPECT_EQ(received, "");
    // The client sees a plain end of the connection, without a status line before it.
    EXPECT_EQ(end, asio::error::eof);

    TestClient client(server.Port(served));
    EXPECT_EQ(client.exchange("GET", "/x").body(), "served");
}

// Checks that events go out one at a time and are not collected until the handler ends. To see
// this, the client parses the response step by step instead of with receive().
TEST_F(HttpServerTest, EventStreamDeliversEachEventAsItIsSent) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    Async::AsyncSignal firstEventRead;
    server.Map("POST", "/mcp", [&](HttpContext& context) -> asio::awaitable<void> {
        // Headers must be set before the stream starts, because starting it sends the head.
        context.Response().SetHeader("X-Stream", "1");
        EXPECT_TRUE(co_await context.StartEventStreamAsync());
        EXPECT_TRUE(co_await context.SendEventAsync(R"({"n":1})", "message"));
        // The second event exists only once the client has read the first.
        co_await firstEventRead.WaitAsync();
        // Each kind of line break, "\n", "\r\n" and a lone "\r", starts a new data line, so this
        // text becomes four of them. No event name is given, and so no "event:" line is written.
        EXPECT_TRUE(co_await context.SendEventAsync("two\nlines\r\nand\rmore"));
    });
    server.Start();

    TestClient client(server.Port(listener));
    client.send(requestText("POST", "/mcp", "{}"));
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    // Stops after the head. Reading the whole message here would block, as the handler holds the
    // second event back until the first has been read.
    http::async_read_header(client.socket(), client.buffer(), parser, [&](auto e, std::size_t) { ec = e; });
    client.drive();
    ASSERT_FALSE(ec);
    EXPECT_EQ(parser.get().result_int(), 200u);
    EXPECT_EQ(parser.get()[http::field::content_type], "text/event-stream");
    EXPECT_EQ(parser.get()["X-Stream"], "1");
    EXPECT_TRUE(parser.chunked());

    const std::string first = "event: message\ndata: {\"n\":1}\n\n";
    // One read may bring just a part of the event, so it is repeated until the full length is
    // there. An error ends the loop too and is caught by the ASSERT behind it.
    while (parser.get().body().size() < first.size() && !ec) {
        http::async_read_some(client.socket(), client.buffer(), parser, [&](auto e, std::size_t) { ec = e; });
        client.drive();
    }
    ASSERT_FALSE(ec);
    EXPECT_EQ(parser.get().body(), first);
    // Fired after the body was found to be exactly the first event, so the second cannot have been
    // sent along with it.
    firstEventRead.Fire();

    // Completes at the closing chunk, which the server sends once the handler has returned.
    http::async_read(client.socket(), client.buffer(), parser, [&](auto e, std::size_t) { ec = e; });
    client.drive();
    ASSERT_FALSE(ec);
    EXPECT_EQ(parser.get().body(), first + "data: two\ndata: lines\ndata: and\ndata: more\n\n");

    // The stream ended cleanly: the connection serves the next request.
    EXPECT_EQ(client.exchange("GET", "/other").result_int(), 404u);
}

// Checks that the server watches the connection while a handler runs, and cancels the handler when
// the client leaves.
TEST_F(HttpServerTest, ClientGoingAwayCancelsTheHandler) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    HangingHandler hanging;
    server.Map("GET", "/slow", hanging.handler());
    server.Map("GET", "/quick", answer("quick"));
    server.Start();

    // On a connection that has served a call already, whose watch was left behind.
    TestClient client(server.Port(listener));
    EXPECT_EQ(client.exchange("GET", "/quick").body(), "quick");
    client.send(requestText("GET", "/slow"));
    // The client closes only after the handler has started; an earlier close could end the
    // connection before there was a handler to cancel.
    hanging.waitStarted();
    client.close();
    EXPECT_TRUE(hanging.waitCancelled());
}

// Follows a stop step by step while one request is held open: idle connections, hooks and
// listeners must not wait for it, but the stop itself must.
TEST_F(HttpServerTest, GracefulStopLetsARequestInFlightFinish) {
    HttpServerOptions options;
    // An hour cannot pass within the test, so the stop can end only because the request has
    // finished, not because the timeout cut it off.
    options.shutdownTimeout = std::chrono::hours(1);
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    std::promise<void> started;
    Async::AsyncSignal release;
    std::atomic<int> hooks{0};
    std::promise<void> hooked;
    server.OnStopping([&] {
        // Only the first call sets the promise, since setting it twice would throw. The counter
        // goes on, and the last check uses it to show that the hook ran once.
        if (++hooks == 1) {
            hooked.set_value();
        }
    });
    server.Map("GET", "/quick", answer("quick"));
    server.Map("GET", "/slow", [&](HttpContext& context) -> asio::awaitable<void> {
        started.set_value();
        co_await release.WaitAsync();
        context.Respond(HttpResponse::Text(200, "finished"));
    });
    server.Start();
    const auto port = server.Port(listener);

    TestClient idle(port);
    EXPECT_EQ(idle.exchange("GET", "/quick").body(), "quick");
    TestClient busy(port);
    busy.send(requestText("GET", "/slow"));
    auto startedFuture = started.get_future();
    waitFor(startedFuture);

    server.RequestStop();
    EXPECT_TRUE(server.IsStopping());
    // The idle keep-alive connection closes at once, the hooks run, and the
    // listener closes, all while the slow request is still in flight.
    const auto [rest, end] = idle.readToEnd();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(end, asio::error::eof);
    auto hookedFuture = hooked.get_future();
    waitFor(hookedFuture);
    bool refused = false;
    // The listener closes on the server's thread at some point after RequestStop(), so early
    // probes may still connect. Trying again with a pause of 1 ms gives it time, and the count
    // keeps the loop from running on forever.
    for (int attempt = 0; attempt < 10000 && !refused; ++attempt) {
        try {
            TestClient probe(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } catch (const boost::system::system_error& e) {
            // Any other connect error leaves refused false and leads to another try; a refusal
            // alone proves that nobody listens on the port.
            refused = e.code() == asio::error::connection_refused;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(server.IsStopped());

    release.Fire();
    const auto response = busy.receive();
    EXPECT_EQ(response.body(), "finished");
    // The answer itself tells the client that the connection ends, since the server will not read
    // another request from it.
    EXPECT_FALSE(response.keep_alive());
    runSync(pool_, server.WaitStoppedAsync());
    EXPECT_TRUE(server.IsStopped());
    EXPECT_EQ(hooks.load(), 1);
}

// The stop is the server's own task: a stopping hook that fails (here with no std::exception) is
// logged and the stop goes on, and it returns only once the request in flight has been answered
// and its connection has ended.
TEST_F(HttpServerTest, AStopWithAFailingHookLogsItAndReturnsOnlyAfterTheConnectionInFlightEnded) {
    auto log = std::make_shared<Testing::CapturedLog>();
    Logging::Configure({.Provider = Logging::LogProvider{"Test", log}});
    HttpServerOptions options;
    options.shutdownTimeout = std::chrono::hours(1);
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    // An int is not a std::exception, so a catch for that type alone would let it through and end
    // the stop.
    server.OnStopping([] { throw 42; });
    std::promise<void> started;
    Async::AsyncSignal release;
    server.Map("GET", "/slow", [&](HttpContext& context) -> asio::awaitable<void> {
        started.set_value();
        co_await release.WaitAsync();
        context.Respond(HttpResponse::Text(200, "finished"));
    });
    server.Start();
    TestClient busy(server.Port(listener));
    busy.send(requestText("GET", "/slow"));
    auto startedFuture = started.get_future();
    waitFor(startedFuture);

    // Started without waiting, unlike runSync(), because the test has to look at the stop while it
    // is still under way and then release the request.
    auto stop = asio::co_spawn(pool_, server.StopAsync(), asio::use_future);
    const auto logged = [&](std::string_view text) {
        for (const auto& line : log->Lines("Tovra.Bridge.Net.HttpServer")) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    Testing::waitUntil([&] { return logged("stopping hook failed: an exception of an unknown type"); },
                       "the hook's failure in the log");
    // The request is still in flight: the stop cannot have ended.
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(server.IsStopped());

    release.Fire();
    const auto response = busy.receive();
    EXPECT_EQ(response.body(), "finished");
    EXPECT_FALSE(response.keep_alive());
    waitFor(stop);
    EXPECT_TRUE(server.IsStopped());
    const auto [rest, end] = busy.readToEnd();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(end, asio::error::eof);
    Logging::Configure({});
}

// The handler waits an hour, so StopAsync() can return soon only if the server cancels it after
// the 20 ms.
TEST_F(HttpServerTest, GracefulStopCancelsWhatOutlivesTheTimeout) {
    HttpServerOptions options;
    options.shutdownTimeout = std::chrono::milliseconds(20);
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    HangingHandler hanging;
    server.Map("GET", "/endless", hanging.handler());
    server.Start();

    TestClient client(server.Port(listener));
    client.send(requestText("GET", "/endless"));
    hanging.waitStarted();

    runSync(pool_, server.StopAsync());
    EXPECT_TRUE(server.IsStopped());
    EXPECT_TRUE(hanging.waitCancelled());
    const auto [received, end] = client.readToEnd();
    // A cancelled handler has given no answer, and the server does not make one up: the client
    // sees the end and nothing else.
    EXPECT_EQ(received, "");
    EXPECT_EQ(end, asio::error::eof);
}

// After a hand-over the handler owns the socket, but the stop still has to reach it. The socket is
// taken in a middleware here, which shows that this is not reserved for route handlers.
TEST_F(HttpServerTest, GracefulStopCancelsAHandedOverConnectionAfterTheTimeout) {
    HttpServerOptions options;
    options.shutdownTimeout = std::chrono::milliseconds(20);
    auto& server = makeServer(options);
    const auto listener = server.AddListener(0);
    std::promise<void> upgraded;
    std::promise<bool> cancelled;
    server.Map("GET", "/", [&](HttpContext&) -> asio::awaitable<void> { co_return; });
    server.Use([&](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
        if (!context.Request().IsWebSocketUpgrade()) {
            co_await next();
            co_return;
        }
        auto upgrade = context.TakeUpgrade();
        // Set after the take, so the test cannot start the stop before the connection has changed
        // hands.
        upgraded.set_value();
        // A session that waits for its peer forever: only the stop's cancellation ends it.
        std::array<char, 16> data{};
        auto [ec, n] = co_await upgrade.socket.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        // As in HangingHandler, the aborted read arrives as a code, and the context must report
        // the cancellation too.
        cancelled.set_value(ec == asio::error::operation_aborted && context.Cancelled());
    });
    server.Start();

    TestClient client(server.Port(listener));
    client.send(requestText("GET", "/", {},
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    auto upgradedFuture = upgraded.get_future();
    waitFor(upgradedFuture);

    runSync(pool_, server.StopAsync());
    auto cancelledFuture = cancelled.get_future();
    EXPECT_TRUE(waitFor(cancelledFuture));
}

// The handler asks for the stop from within the request it is answering. OnCompleted() delays the
// call until the answer has gone out; the client must receive it whole before the connection ends.
TEST_F(HttpServerTest, StopRequestedAfterAnAnswerWaitsUntilItIsSent) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Map("POST", "/admin/stop", [&server](HttpContext& context) -> asio::awaitable<void> {
        context.OnCompleted([&server] { server.RequestStop(); });
        context.Respond(HttpResponse::Json(200, R"({"stopping":true})"));
        co_return;
    });
    server.Start();

    TestClient client(server.Port(listener));
    const auto response = client.exchange("POST", "/admin/stop");
    EXPECT_EQ(response.body(), R"({"stopping":true})");
    // Waits without asking for a stop, so it can return only if the handler's request has started
    // one.
    runSync(pool_, server.WaitStoppedAsync());
    EXPECT_EQ(client.readToEnd().second, asio::error::eof);
}

// Checks that a start which fails halfway gives back the ports it had already bound and leaves the
// server stopped.
TEST_F(HttpServerTest, AddressInUseFailsTheStartAndReleasesEveryPort) {
    auto& first = makeServer();
    const auto firstListener = first.AddListener(0);
    first.Map("GET", "/x", answer("first"));
    first.Start();
    const auto taken = first.Port(firstListener);

    // A port that is free now, for the listener bound before the failing one.
    asio::io_context io;
    std::uint16_t free = 0;
    {
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // this block, which frees the number again for the second server.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        free = probe.local_endpoint().port();
    }

    auto& second = makeServer();
    // The order matters: the free port is bound first, so that there is something to give back
    // when the taken one fails.
    second.AddListener(free);
    second.AddListener(taken);
    try {
        second.Start();
        ADD_FAILURE() << "the second start must fail";
    } catch (const AddressInUseError& e) {
        EXPECT_EQ(e.Port(), taken);
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
    // A failed start counts as stopped, so waiting for the stop returns without StopAsync() having
    // been called.
    EXPECT_TRUE(second.IsStopped());
    runSync(pool_, second.WaitStoppedAsync());

    // The port bound before the failure is free again (bound here without SO_REUSEADDR),
    // and the first server still serves.
    tcp::acceptor again(io);
    // Opened and bound by hand, because the acceptor's endpoint constructor sets the address reuse
    // option by default and would make the check weaker.
    again.open(tcp::v4());
    EXPECT_NO_THROW(again.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), free)));
    TestClient client(taken);
    EXPECT_EQ(client.exchange("GET", "/x").body(), "first");
}

// Checks that the handler gets the socket, the request and the bytes already read, and that the
// server writes nothing of its own. The handler answers with "target|early bytes|" and then echoes
// one more message.
TEST_F(HttpServerTest, UpgradeHandsTheConnectionOver) {
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Map("GET", "/", [](HttpContext& context) -> asio::awaitable<void> {
        EXPECT_TRUE(context.Request().IsWebSocketUpgrade());
        auto upgrade = context.TakeUpgrade();
        // The bytes sent right after the request belong to the new protocol: some may
        // already sit in the handed-over buffer, the rest still in the socket.
        std::string early = beast::buffers_to_string(upgrade.buffer.data());
        std::array<char, 64> more{};
        // Five is the length of "EARLY". The loop reads until all of it is there, from the buffer,
        // the socket or both; it does not enter at all when the buffer already holds everything.
        while (early.size() < 5) {
            const auto n = co_await upgrade.socket.async_read_some(asio::buffer(more), asio::use_awaitable);
            early.append(more.data(), n);
        }
        const std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
            std::string(upgrade.request.target()) + "|" + early + "|";
        // The 101 is written by the handler, so the server has sent no switching answer before it.
        co_await asio::async_write(upgrade.socket, asio::buffer(reply), asio::use_awaitable);
        const auto n = co_await upgrade.socket.async_read_some(asio::buffer(more), asio::use_awaitable);
        // Afterwards the coroutine ends and destroys the socket it owns, which gives the client
        // its eof.
        co_await asio::async_write(upgrade.socket, asio::buffer(more.data(), n), asio::use_awaitable);
    });
    server.Start();

    TestClient client(server.Port(listener));
    // "EARLY" goes out in the same write as the request, so the server may read it together with
    // the head.
    client.send(requestText("GET", "/?x=1", {},
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
                "EARLY");
    const auto greeting = client.readUntil("|EARLY|");
    // Skips the head, whose end is the blank line, so that only the handler's own text is
    // compared: the target with its query, then the early bytes.
    EXPECT_EQ(greeting.substr(greeting.find("\r\n\r\n") + 4), "/?x=1|EARLY|");
    client.send("MORE");
    const auto [rest, end] = client.readToEnd();
    EXPECT_EQ(rest, "MORE"); // and nothing from the HTTP server after the handler ended
    EXPECT_EQ(end, asio::error::eof);
}

// Once the socket is handed over there is no connection on which a 500 could be sent, so the log
// is the place where such a failure shows.
TEST_F(HttpServerTest, AHandlerThatFailsAfterTakingTheSocketOverIsLogged) {
    auto log = std::make_shared<Testing::CapturedLog>();
    Logging::Configure({.Provider = Logging::LogProvider{"Test", log}});
    auto& server = makeServer();
    const auto listener = server.AddListener(0);
    server.Map("GET", "/", [](HttpContext& context) -> asio::awaitable<void> {
        auto upgrade = context.TakeUpgrade();
        // The client's receipt of this text shows that the take-over had happened before the
        // handler failed.
        co_await asio::async_write(upgrade.socket, asio::buffer(std::string_view("taken\n")), asio::use_awaitable);
        throw std::runtime_error("the session broke");
    });
    server.Start();

    TestClient client(server.Port(listener));
    client.send(requestText("GET", "/", {},
                            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    EXPECT_EQ(client.readUntil("taken\n"), "taken\n");
    // The exception is thrown after the bytes have left, so the client may have them before the
    // line is written; the log is asked repeatedly instead of once.
    Testing::waitUntil(
        [&] {
            for (const auto& line : log->Lines("Tovra.Bridge.Net.HttpServer")) {
                if (line.find("failed after the hand-off: the session broke") != std::string::npos) return true;
            }
            return false;
        },
        "the handler's failure in the log");
    Logging::Configure({});
}

} // namespace
} // namespace Tovra::Bridge::Net
