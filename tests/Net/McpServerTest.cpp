// The MCP server layer on a real socket: raw HTTP requests, and the official TypeScript SDK
// client as an independent peer.

#include "Net/McpServer.hpp"

#include "Net/HttpContext.hpp"
#include "Net/HttpServer.hpp"
#include "Protocol/JsonWriter.hpp"
#include "support/HttpTestClient.hpp"
#include "support/NodeProcess.hpp"
#include "support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Tovra::Bridge::Net {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using Testing::HttpTestClient;
using Testing::NodeProcess;

using Testing::waitFor;

// What the test's bearer step attaches, standing in for the daemon's caller item.
struct TestCaller {
    // The echo tool writes this back as "caller" in its answer, so a test can see that what the
    // bearer step attached reached the tool.
    std::string Name;
};

// Two tests further down spell this value out in their raw headers, so it cannot change here
// alone.
constexpr std::string_view Token = "t0ken";
// Expected tools/list answers embed this text byte for byte. It is kept compact because the raw
// HTTP comparison would notice any change in spacing or key order.
constexpr std::string_view EchoSchema =
    R"({"type":"object","properties":{"text":{"type":"string"},"n":{"type":"integer"}}})";
// Every call to the fail tool must send "mode", since its handler reads the value without checking
// that it is there.
constexpr std::string_view FailSchema =
    R"({"type":"object","properties":{"mode":{"type":"string"}},"required":["mode"]})";

// Each test gets a fresh server on its own port, with two tools behind two tracing filters. Tools
// and filters run on the pool thread and report through note(), while the test thread sends
// requests and compares trace() with the expected order.
class McpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
    // read back through the listener id once the server has started.
    void SetUp() override {
        listener_ = server_.AddListener(0);
        // A wrong or missing bearer ends the request with 401 without calling next(), so neither
        // filters nor tools see it. Otherwise the caller item is attached before next(), because
        // the tools look it up during that call.
        server_.Use([](HttpContext& context, HttpNext next) -> asio::awaitable<void> {
            if (context.Request().Header("Authorization") != "Bearer " + std::string(Token)) {
                context.Respond(HttpResponse::Empty(401));
                co_return;
            }
            context.SetItem(TestCaller{"agent"});
            co_await next();
        });

        // Echo returns its view of the call as JSON inside a text item: who called, and the
        // arguments as it received them. That makes lost, altered or missing arguments visible in
        // the HTTP answer.
        mcp_.AddTool({.Name = "echo",
                      .Description = "Echoes its arguments",
                      .InputSchemaJson = std::string(EchoSchema),
                      .Annotations = {.ReadOnly = true, .Idempotent = true},
                      .Title = "Echo"},
                     [this](McpCallContext& call) -> asio::awaitable<McpToolResult> {
                         note("tool " + call.ToolName);
                         // The item is found by its type. A null pointer means no caller was
                         // attached, and the answer then says null.
                         const auto* caller = call.Http.Item<TestCaller>();
                         Protocol::JsonWriter json;
                         json.BeginObject();
                         json.Key("caller");
                         caller ? json.String(caller->Name) : json.Null();
                         json.Key("arguments");
                         // Null arguments mean the request carried none or an explicit null. An
                         // empty object is a different case and is written as {}.
                         call.Arguments ? call.Arguments->Write(json) : json.Null();
                         json.EndObject();
                         co_return McpToolResult{{McpContent::MakeText(json.Take())}};
                     });
        // Each "mode" leads to one way for a call to end: two protocol errors, an ordinary
        // exception, a wait that only cancellation ends in practice, and for any other value a
        // result flagged as an error. No title is set, so tools/list shows none for this tool.
        mcp_.AddTool({.Name = "fail",
                      .Description = "Fails as asked",
                      .InputSchemaJson = std::string(FailSchema),
                      .Annotations = {.Destructive = false, .OpenWorld = true}},
                     [this](McpCallContext& call) -> asio::awaitable<McpToolResult> {
                         note("tool " + call.ToolName);
                         const std::string mode = call.Arguments->Find("mode")->AsString();
                         if (mode == "invalid") {
                             throw McpProtocolError(McpProtocolError::InvalidParams,
                                                    "argument 'mode' must be of type \"integer\"");
                         }
                         if (mode == "other") {
                             throw McpProtocolError(-32001, "custom");
                         }
                         if (mode == "crash") {
                             // Unlike a protocol error, this comes back as a normal result with
                             // isError set and the text "Internal error". The message given here
                             // must not appear in the answer.
                             throw std::runtime_error("a detail nobody may see");
                         }
                         if (mode == "wait") {
                             // Signals before the wait begins, so the test drops its connection
                             // only once the tool is running. A promise can be set once, so a test
                             // can use this mode for a single call.
                             started_.set_value();
                             // An hour is far longer than any test runs. When the call is
                             // cancelled, the pending wait completes with operation_aborted, which
                             // use_awaitable turns into a thrown system_error that the filters
                             // catch.
                             asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                             co_await timer.async_wait(asio::use_awaitable);
                         }
                         // Reached by any mode not handled above, such as "image". It covers two
                         // content kinds in one result together with the error flag.
                         co_return McpToolResult{
                             {McpContent::MakeImage("iVBORw0=", "image/png"), McpContent::MakeText(R"({"width":1})")},
                             true};
                     });
        // The filter added first is the outermost. The name is captured by value because the
        // filters run long after this loop has ended.
        for (const std::string name : {"outer", "inner"}) {
            mcp_.AddFilter([this, name](McpCallContext& call, McpNext next) -> asio::awaitable<McpToolResult> {
                // Builds the entry line: "outer>echo schema" for a known tool whose schema has
                // properties, "outer>nope?" when the name matched no tool.
                note(name + ">" + call.ToolName + (call.Tool ? "" : "?") +
                     (call.InputSchema && call.InputSchema->Find("properties") ? " schema" : ""));
                try {
                    McpToolResult result = co_await next();
                    note(name + "<ok");
                    co_return result;
                } catch (const McpProtocolError& e) {
                    // Records the code and rethrows. Without the rethrow the outer filter and the
                    // server layer would never see the error, and no JSON-RPC error would be
                    // answered.
                    note(name + "<" + std::to_string(e.Code));
                    // This handler must stand before the one for std::exception, from which
                    // system_error derives, or an aborted wait would be traced as an ordinary
                    // exception.
                    throw;
                } catch (const boost::system::system_error& e) {
                    // The exception passes the inner filter first and then the outer one. Only one
                    // of them may set the promise, since a second set_value would throw.
                    if (name == "outer") {
                        cancelSeen_.set_value(std::string(call.Http.Cancelled() ? "cancelled " : "running ") +
                                              (e.code() == asio::error::operation_aborted ? "aborted" : "other"));
                    }
                    throw;
                } catch (const std::exception&) {
                    note(name + "<exception");
                    throw;
                }
            });
        }
        mcp_.MapTo(server_, "/mcp");
        server_.Start();
        port_ = server_.Port(listener_);
    }

    void TearDown() override {
        // Stopping is a coroutine, so it is run on the pool and waited for here. The trace, mutex
        // and promises are destroyed before the server because they are declared after it, so
        // handlers that use them must have ended by then.
        auto stopped = asio::co_spawn(pool_, server_.StopAsync(), asio::use_future);
        waitFor(stopped);
    }

    // The pool thread appends while the test thread reads or clears, hence the lock.
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        trace_.push_back(std::move(line));
    }
    // Returns a copy taken under the lock, so the caller can compare it while handlers go on
    // adding lines.
    std::vector<std::string> trace() {
        std::lock_guard lock(mutex_);
        return trace_;
    }

    // One POST to /mcp on a fresh connection, with the usual headers unless replaced.
    HttpTestClient::Response post(std::string_view body, std::vector<std::string> headers = {}, bool defaults = true) {
        // The bearer is added even when defaults is false, so header tests get past the 401 step.
        // With defaults off, a Content-Type or Accept header the caller leaves out is really
        // absent from the request.
        const std::string bearer = "Authorization: Bearer " + std::string(Token);
        if (defaults) {
            headers.insert(headers.begin(),
                           {"Content-Type: application/json", "Accept: application/json, text/event-stream"});
        }
        headers.push_back(bearer);
        std::string text = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& h : headers) text += h + "\r\n";
        // The length counts bytes, not characters: "é" in a body adds two in UTF-8.
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        HttpTestClient client(port_);
        client.Send(text);
        return client.Receive();
    }

    // Both parts are pasted in unescaped, so the arguments must already be valid JSON and the name
    // must need no escaping. The id is always 7, which is why the expected answers to these calls
    // carry "id":7.
    std::string toolCall(std::string_view name, std::string_view arguments) {
        return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(name) +
               R"(","arguments":)" + std::string(arguments) + "}}";
    }

    // Declared first and so destroyed last: the server below is built on this pool's executor.
    asio::thread_pool pool_{1}; // the daemon's model: one event-loop thread
    // The name and version come back as serverInfo in the initialize answer, and the expected
    // texts repeat them. Standing before the server, this object also outlives it.
    McpServer mcp_{"test-mcp", "9.8.7"};
    HttpServer server_{pool_.get_executor()};
    ListenerId listener_{};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> trace_;
    // Set by the fail tool in its "wait" mode, from the pool thread.
    std::promise<void> started_;
    // Set by the outer filter with two words: whether the request counted as cancelled, and
    // whether the error was an abort.
    std::promise<std::string> cancelSeen_;
};

std::string initializeBody(std::string_view params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + std::string(params) + "}";
}

// The whole answer is compared as text, so key order matters here as much as the values.
std::string initializeAnswer(std::string_view version) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"test-mcp","version":"9.8.7"}}})";
}

// A known revision is repeated back. An unknown one, one sent as a number and a missing one all
// get 2025-06-18, with status 200 rather than an error.
TEST_F(McpServerTest, InitializeAnswersTheClientsRevisionWhenKnownElseTheLatest) {
    const struct {
        std::string params;
        std::string version;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26","capabilities":{}})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20250618})", "2025-06-18"},
        {R"({})", "2025-06-18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The header of another revision does not matter on initialize.
        const auto response = post(initializeBody(c.params), {"MCP-Protocol-Version: bogus"});
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
        EXPECT_EQ(response.body(), initializeAnswer(c.version));
        // No session is handed out. Other tests rely on this too: they send ping or tools/call on
        // a fresh connection without initializing first.
        EXPECT_EQ(response.count("Mcp-Session-Id"), 0u);
    }
}

// JSON wins whenever it is acceptable, whatever the order in the header, and a missing header
// accepts it. The event stream is used only when JSON is not listed or is ruled out with q=0.
// Types match without regard to case, and the 406 refusal is itself JSON.
TEST_F(McpServerTest, AnswerFormFollowsAccept) {
    const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
    const std::string answer = R"({"jsonrpc":"2.0","id":"p","result":{}})";
    const struct {
        std::optional<std::string> accept;
        int status;
        std::string contentType;
    } cases[] = {
        {"application/json", 200, "application/json"},
        {"text/event-stream", 200, "text/event-stream"},
        {"application/json, text/event-stream", 200, "application/json"},
        {"text/event-stream, application/json", 200, "application/json"},
        {"application/json;q=0, text/event-stream", 200, "text/event-stream"},
        {"*/*", 200, "application/json"},
        {"Text/*", 200, "text/event-stream"},
        {std::nullopt, 200, "application/json"},
        {"text/html", 406, "application/json"},
        {"application/json;q=0", 406, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept.value_or("(none)"));
        std::vector<std::string> headers{"Content-Type: application/json"};
        if (c.accept) headers.push_back("Accept: " + *c.accept);
        const auto response = post(ping, headers, false);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response[boost::beast::http::field::content_type], c.contentType);
        if (c.status == 406) {
            EXPECT_THAT(response.body(), ::testing::HasSubstr(R"("code":-32000)"));
        } else if (c.contentType == "text/event-stream") {
            // The stream holds a single message event with the same JSON as the plain answer,
            // closed by the blank line that ends an event.
            EXPECT_EQ(response.body(), "event: message\ndata: " + answer + "\n\n");
        } else {
            EXPECT_EQ(response.body(), answer);
        }
    }
    // A client that cannot take the answer is refused before the tool runs.
    EXPECT_EQ(post(toolCall("echo", "{}"), {"Content-Type: application/json", "Accept: text/html"}, false).result_int(),
              406);
    // Filters trace every call they see, so an empty trace shows that the refusal came before them
    // as well as before the tool.
    EXPECT_TRUE(trace().empty());
}

// A message without an id, or one that is itself a response, expects no answer. It gets 202 with
// no body and no content type, even when the method is unknown.
TEST_F(McpServerTest, NotificationsAndClientResponsesAreAcceptedWithoutBody) {
    for (const std::string body : {
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
             R"({"jsonrpc":"2.0","method":"whatever/else"})",
             R"({"jsonrpc":"2.0","id":5,"result":{}})",
             R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"m"}})",
         }) {
        SCOPED_TRACE(body);
        // Even a client that takes no answer form gets its notification in.
        const auto response = post(body, {"Content-Type: application/json", "Accept: text/html"}, false);
        EXPECT_EQ(response.result_int(), 202);
        EXPECT_EQ(response.body(), "");
        EXPECT_EQ(response.count(boost::beast::http::field::content_type), 0u);
    }
}

// A body that is not JSON or not a valid request gets 400. A valid request that fails on its
// method or parameters gets 200 with an error inside. The id is repeated exactly as sent when it
// is a string or number, so 2.50 keeps its zero; otherwise it is null.
TEST_F(McpServerTest, MalformedMessagesAndUnknownMethodsAnswerJsonRpcErrors) {
    // This is the tail of an answer after its id, so each case puts its own id in front.
    const std::string invalid = R"("error":{"code":-32600,"message":"Invalid Request"}})";
    const struct {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"", 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, R"({"jsonrpc":"2.0","id":1,)" + invalid},
        {R"({"id":1,"method":"ping"})", 400, R"({"jsonrpc":"2.0","id":1,)" + invalid},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", 400, R"({"jsonrpc":"2.0","id":1,)" + invalid},
        {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", 400, R"({"jsonrpc":"2.0","id":null,)" + invalid},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, R"({"jsonrpc":"2.0","id":null,)" + invalid},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", 400, R"({"jsonrpc":"2.0","id":1,)" + invalid},
        {R"({"jsonrpc":"2.0","id":1})", 400, R"({"jsonrpc":"2.0","id":1,)" + invalid},
        {R"("ping")", 400, R"({"jsonrpc":"2.0","id":null,)" + invalid},
        {R"({"jsonrpc":"2.0","id":2.50,"method":"resources/list"})", 200,
         R"({"jsonrpc":"2.0","id":2.50,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"2.0","id":"a\u2028é","method":"ping"})", 200,
         R"({"jsonrpc":"2.0","id":"a\u2028é","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{}}})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 200,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto response = post(c.body);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
        EXPECT_EQ(response.body(), c.answer);
    }
}

// The content type is checked without regard to case and may carry a charset. The revision header
// may be absent or padded with spaces, but an unknown value gives 400. These refusals come with a
// null id although the body has id 1.
TEST_F(McpServerTest, RequestHeadersAreChecked) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const struct {
        std::vector<std::string> headers;
        int status;
    } cases[] = {
        {{"Accept: application/json"}, 415},
        {{"Content-Type: text/plain", "Accept: application/json"}, 415},
        {{"Content-Type: Application/JSON; charset=utf-8", "Accept: application/json"}, 200},
        {{"Content-Type: application/json", "MCP-Protocol-Version: 2025-03-26"}, 200},
        {{"Content-Type: application/json", "mcp-protocol-version:  2024-11-05 "}, 200},
        {{"Content-Type: application/json", "MCP-Protocol-Version: 1999-01-01"}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.headers));
        const auto response = post(ping, c.headers, false);
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
        } else {
            EXPECT_THAT(response.body(), ::testing::StartsWith(R"({"jsonrpc":"2.0","id":null,"error":{"code":)"));
        }
    }
}

// Batches are served without a revision header or with 2025-03-26, and refused with 2025-06-18.
// Answers keep the order of their requests. A batch of notifications alone gives 202, while an
// empty one gives a single error object, not an array. Initialize is refused inside a batch.
TEST_F(McpServerTest, BatchesAreServedUntilTheRevisionThatRemovedThem) {
    // Four entries give three answers: ping succeeds, the notification leaves nothing, "nope" is
    // an unknown method, and the 7 is no message at all and gets an error with a null id.
    const std::string pingThenOthers =
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
        R"({"jsonrpc":"2.0","id":"b","method":"nope"},7])";
    const std::string invalidAlone =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
    const struct {
        std::string body;
        std::optional<std::string> version;
        int status;
        std::string answer;
    } cases[] = {
        {pingThenOthers, std::nullopt, 200,
         R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
         R"({"jsonrpc":"2.0","id":"b","error":{"code":-32601,"message":"Method not found"}},)" +
             invalidAlone + "]"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "2025-03-26", 200,
         R"([{"jsonrpc":"2.0","id":1,"result":{}}])"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "2025-06-18", 400, invalidAlone},
        {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", std::nullopt, 202, ""},
        {R"([])", std::nullopt, 400, invalidAlone},
        {"[" + initializeBody("{}") + "]", std::nullopt, 200,
         R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> headers;
        if (c.version) headers.push_back("MCP-Protocol-Version: " + *c.version);
        const auto response = post(c.body, headers);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.answer);
    }
}

TEST_F(McpServerTest, ABatchIsLimitedInEntriesAndInTheSizeOfItsAnswer) {
    const auto batchOf = [](std::size_t count, std::string_view message) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(message);
        return text + "]";
    };
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // 128 entries is the last accepted size. One more refuses the whole batch with a single error,
    // so none of its entries is answered.
    EXPECT_EQ(post(batchOf(128, ping)).result_int(), 200);
    const auto tooMany = post(batchOf(129, ping));
    EXPECT_EQ(tooMany.result_int(), 400);
    EXPECT_EQ(tooMany.body(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                              R"("message":"Invalid Request: a batch holds at most 128 messages"}})");

    // An answer limit of 150 bytes: the first call's answer fits, the second crosses the limit and
    // is replaced by the error, the third is not run; a notification stays unanswered.
    mcp_.SetBatchLimits({.MaxEntries = 128, .MaxAnswerBytes = 150});
    const std::string call =
        R"({"jsonrpc":"2.0","id":%,"method":"tools/call","params":{"name":"echo","arguments":{}}})";
    std::string body = "[";
    for (const char* id : {"1", "2", "3"}) {
        std::string one = call;
        // The % marks where the id goes. It occurs once in the template, so the first match is the
        // right one.
        one.replace(one.find('%'), 1, id);
        body += one + ",";
    }
    // The notification and the ping come after the limit is crossed. They show that later requests
    // of any method get the error, while a notification still gets no entry.
    body += R"({"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"x","method":"ping"}])";
    const auto limited = post(body);
    mcp_.SetBatchLimits({});
    EXPECT_EQ(limited.result_int(), 200);
    // Each echo answer here is 112 bytes long, so one fits within 150 and two, at 224, do not.
    const std::string tooLarge = R"(,"error":{"code":-32000,"message":"Batch answer too large"}})";
    EXPECT_EQ(limited.body(),
              R"([{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"caller\":\"agent\",)"
              R"(\"arguments\":{}}"}]}},)"
              R"({"jsonrpc":"2.0","id":2)" +
                  tooLarge + R"(,{"jsonrpc":"2.0","id":3)" + tooLarge + R"(,{"jsonrpc":"2.0","id":"x")" + tooLarge +
                  "]");
    const auto ran = trace();
    // Two runs, not one: the second call had to run before its answer could be measured. Its
    // effects stand although the client receives an error for it.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "tool echo"), 2);
}

// The cursor is ignored and the whole list comes back, in the order the tools were added. A title
// appears both on the tool and in its annotations, and only the hints a tool has set are listed.
TEST_F(McpServerTest, ToolsListShowsEveryToolInOrder) {
    const auto response = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
                               R"({"name":"echo","title":"Echo","description":"Echoes its arguments","inputSchema":)" +
                                   std::string(EchoSchema) +
                                   R"(,"annotations":{"title":"Echo","readOnlyHint":true,"idempotentHint":true}},)"
                                   R"({"name":"fail","description":"Fails as asked","inputSchema":)" +
                                   std::string(FailSchema) +
                                   R"(,"annotations":{"destructiveHint":false,"openWorldHint":true}}]}})");
}

TEST_F(McpServerTest, ToolCallRunsTheFiltersOutermostFirstAndKeepsArgumentsAsSent) {
    const auto response = post(toolCall("echo", R"({"n":1.0,"n":2,"text":"\u00e9\u2028"})"));
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
              R"("{\"caller\":\"agent\",\"arguments\":{\"n\":1.0,\"n\":2,\"text\":\"é\\u2028\"}}"}]}})");
    // Checked before the loop below, whose calls add further lines to the same trace.
    EXPECT_THAT(trace(), ElementsAre("outer>echo schema", "inner>echo schema", "tool echo", "inner<ok", "outer<ok"));

    // No arguments, and a null for them, both reach the tool as none.
    for (const std::string arguments : {"null", "{}"}) {
        // Here "{}" only selects the body without an arguments key and is never sent. A real empty
        // object would reach the tool as {} and not as null.
        const std::string body = arguments == "{}"
                                     ? R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})"
                                     : toolCall("echo", arguments);
        EXPECT_THAT(post(body).body(), ::testing::HasSubstr(R"(\"arguments\":null)"));
    }
}

// Every outcome is HTTP 200. Protocol errors keep their code and message as a JSON-RPC error,
// while other exceptions become an error result with a neutral text. The traces show that both
// filters see the failure on its way out, the inner one first.
TEST_F(McpServerTest, ProtocolErrorsOfToolsAndFiltersBecomeJsonRpcErrors) {
    const struct {
        std::string tool;
        std::string mode;
        std::string answer;
        std::vector<std::string> trace;
    } cases[] = {
        {"fail",
         "invalid",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"argument 'mode' must be of type \"integer\""}})",
         {"outer>fail schema", "inner>fail schema", "tool fail", "inner<-32602", "outer<-32602"}},
        {"fail",
         "other",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"custom"}})",
         {"outer>fail schema", "inner>fail schema", "tool fail", "inner<-32001", "outer<-32001"}},
        {"fail",
         "crash",
         R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"Internal error"}],"isError":true}})",
         {"outer>fail schema", "inner>fail schema", "tool fail", "inner<exception", "outer<exception"}},
        {"fail",
         "image",
         R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"image","data":"iVBORw0=","mimeType":"image/png"},)"
         R"({"type":"text","text":"{\"width\":1}"}],"isError":true}})",
         {"outer>fail schema", "inner>fail schema", "tool fail", "inner<ok", "outer<ok"}},
        // An unknown tool still passes the filters, which see no tool, before the layer refuses it.
        {"nope",
         "x",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})",
         {"outer>nope?", "inner>nope?", "inner<-32602", "outer<-32602"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        {
            // All cases share one fixture, so the trace is emptied for each. The inner block
            // releases the mutex before the request is sent. Held across post(), it would block
            // the handlers in note() and the answer would never come.
            std::lock_guard lock(mutex_);
            trace_.clear();
        }
        const auto response = post(toolCall(c.tool, R"({"mode":")" + c.mode + R"("})"));
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), c.answer);
        EXPECT_EQ(trace(), c.trace);
    }
}

// The requests carry the bearer because the 401 step runs first and would hide the 405.
TEST_F(McpServerTest, OnlyPostIsServed) {
    for (const char* method : {"GET", "DELETE", "PUT"}) {
        SCOPED_TRACE(method);
        HttpTestClient client(port_);
        const auto response =
            client.Exchange(method, "/mcp", "127.0.0.1", {"Accept: text/event-stream", "Authorization: Bearer t0ken"});
        EXPECT_EQ(response.result_int(), 405);
        EXPECT_EQ(response[boost::beast::http::field::allow], "POST");
        EXPECT_EQ(response.body(), "");
    }
}

// The tool signals that it is waiting, the client disappears, and the server cancels the call. The
// aborted timer then throws through both filters, and the outer one reports what it saw.
TEST_F(McpServerTest, ClientGoingAwayCancelsTheCall) {
    auto started = started_.get_future();
    auto cancelSeen = cancelSeen_.get_future();
    const std::string body = toolCall("fail", R"({"mode":"wait"})");
    {
        // Leaving this block destroys the client while its request is still unanswered, and that
        // is the disconnect under test.
        HttpTestClient client(port_);
        client.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Authorization: Bearer t0ken\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        // Without this wait the client could be gone before the tool had started, and there would
        // be no running call to cancel.
        waitFor(started);
    }
    // "cancelled" comes from the HTTP context and "aborted" from the timer's error, so both the
    // flag and the interruption itself are checked.
    EXPECT_EQ(waitFor(cancelSeen), "cancelled aborted");
}

// --- the official TypeScript SDK client ---------------------------------------------------

TEST_F(McpServerTest, TypeScriptSdkClientConnectsListsAndCalls) {
    // A machine without Node skips this test rather than failing it.
    if (!NodeProcess::FindNode()) GTEST_SKIP() << "node is not installed";
    NodeProcess node({NodeProcess::Script("mcp-client.mjs"), "http://127.0.0.1:" + std::to_string(port_) + "/mcp",
                      std::string(Token)});
    // Output is read to its end before the exit code is collected, since a child blocked on a full
    // pipe could not exit.
    const auto lines = node.ReadRemainingLines();
    EXPECT_EQ(node.Wait(), 0) << ::testing::PrintToString(lines);

    boost::json::object seen;
    for (const auto& line : lines) {
        // The script prints one object with a single key per line, and these are merged into one.
        // The size is asserted because the next line takes the first member without looking.
        const auto value = boost::json::parse(line).as_object();
        ASSERT_EQ(value.size(), 1u) << line;
        seen[value.begin()->key()] = value.begin()->value();
    }
    // These two keys carry failures from the script's side, so neither may be present. The merged
    // object is printed if one is.
    EXPECT_FALSE(seen.contains("fail")) << seen;
    EXPECT_FALSE(seen.contains("clientError")) << seen;
    // From here on parsed values are compared, so key order and spacing do not matter, unlike in
    // the raw HTTP tests. A key the script did not report reads as null.
    EXPECT_EQ(seen["server"], boost::json::parse(R"({"name":"test-mcp","version":"9.8.7"})"));
    EXPECT_EQ(seen["capabilities"], boost::json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(seen["protocolVersion"], "2025-06-18");
    EXPECT_EQ(seen["sessionId"], nullptr);
    EXPECT_EQ(seen["ping"], "ok");
    EXPECT_EQ(seen["tools"],
              boost::json::parse(
                  R"([{"name":"echo","title":"Echo","description":"Echoes its arguments","inputSchema":)" +
                  std::string(EchoSchema) +
                  R"(,"annotations":{"title":"Echo","readOnlyHint":true,"idempotentHint":true}},)"
                  R"({"name":"fail","description":"Fails as asked","inputSchema":)" +
                  std::string(FailSchema) + R"(,"annotations":{"destructiveHint":false,"openWorldHint":true}}])"));
    // The text item is JSON within JSON, so the escape for U+2028 has its backslash doubled here.
    EXPECT_EQ(seen["call"],
              boost::json::parse(R"({"content":[{"type":"text","text":)"
                                 R"("{\"caller\":\"agent\",\"arguments\":{\"text\":\"héllo \\u2028\",\"n\":2}}"}]})"));
    // The server's own message is "Unknown tool: nope"; the SDK puts the prefix with the code in
    // front of it.
    EXPECT_EQ(seen["unknownTool"],
              boost::json::parse(R"({"code":-32602,"message":"MCP error -32602: Unknown tool: nope"})"));
    EXPECT_EQ(seen["closed"], true);
}

} // namespace
} // namespace Tovra::Bridge::Net
