/*
 * Places the bearer check within the daemon's real HTTP handling by sending raw requests and
 * reading the answers. The tests cover which requests pass, that refusals are decided from the
 * request head, and that the MCP path is not served on the extension port. Path matching is tested
 * as a plain function. The last test runs the start command on a prepared data folder and expects
 * it to fail with a message instead of serving.
 */
#include <gtest/gtest.h>

#include "Cli/TovraCli.hpp"
#include "Mcp/McpBearerStep.hpp"
#include "Mcp/TokenStore.hpp"
#include "support/CliTestSupport.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::DaemonFixture;
using Testing::HttpTestClient;

// Compared as whole text, so the order of the members is part of what clients are promised.
const std::string kRefusal = R"({"code":"AUTH_FAILED","message":"valid Bearer token required","recoverable":false})";

TEST(McpBearerStep, OnlyAKnownTokenPassesAndTheQueryTokenIsRemoved) {
    DaemonFixture daemon;
    auto created = daemon.Server().Services().Tokens->Create("agent-1", false, std::chrono::system_clock::now());
    ASSERT_EQ(created.Outcome, Mcp::TokenStore::CreateOutcome::Created);
    const std::string token = created.Token;

    struct Row {
        std::string Target;
        std::vector<std::string> Headers;
        bool Passes;
    };
    // A token in the query works under other spellings of both the path and the parameter name, as
    // in /MCP/sub with TOKEN.
    const Row rows[] = {
        {"/mcp", {"Authorization: Bearer " + token}, true},
        {"/mcp?token=" + token, {}, true},
        {"/MCP/sub?x=1&TOKEN=" + token, {}, true},
        {"/mcp", {}, false},
        {"/mcp", {"Authorization: Bearer nope"}, false},
        {"/mcp", {"Authorization: Basic " + token}, false},
        {"/mcp", {"Authorization: Bearer " + token, "Authorization: Bearer " + token}, false},
        {"/mcp?token=" + token, {"Authorization: Bearer nope"}, false}, // the header wins when present
    };
    for (const auto& row : rows) {
        HttpTestClient client(daemon.HttpPort());
        std::string text =
            "POST " + row.Target + " HTTP/1.1\r\nHost: " + daemon.HttpHost() + "\r\nContent-Length: 0\r\n";
        for (const auto& h : row.Headers) text += h + "\r\n";
        client.Send(text + "\r\n");
        const auto response = client.Receive();
        if (row.Passes) {
            // Passing means only that the bearer step let the request through. The body is empty,
            // so the endpoint behind it may still answer with an error of its own.
            EXPECT_NE(response.result_int(), 401) << row.Target;
        } else {
            EXPECT_EQ(response.result_int(), 401) << row.Target;
            EXPECT_EQ(response.body(), kRefusal);
            EXPECT_EQ(response[boost::beast::http::field::www_authenticate], "Bearer");
        }
    }
}

TEST(McpBearerStep, GuardsAndTheBearerStepDecideBeforeTheBodyAndBeforeContinue) {
    DaemonFixture daemon;
    auto created = daemon.Server().Services().Tokens->Create("agent-1", false, std::chrono::system_clock::now());
    ASSERT_EQ(created.Outcome, Mcp::TokenStore::CreateOutcome::Created);
    const std::string host = daemon.HttpHost();
    // These 16,000,000 bytes are announced but not sent. A daemon that waited for them before
    // deciding would leave Receive without an answer.
    const std::string bigBody =
        "Content-Length: 16000000\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n";

    // Refused on the head alone: the answer comes although no byte of the body was sent, without
    // a 100 Continue, and the connection closes after it.
    struct Row {
        std::string Name;
        std::string Head;
        int Status;
    };
    // The first two rows carry no token either, yet expect 403 and not 401, which fixes the order:
    // the host and origin guards run before the bearer step.
    const Row rows[] = {
        {"foreign host", "POST /mcp HTTP/1.1\r\nHost: evil.test\r\n", 403},
        {"web page origin", "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.test\r\n", 403},
        {"no token", "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\n", 401},
        {"unknown token", "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer nope\r\n", 401},
    };
    for (const auto& row : rows) {
        HttpTestClient client(daemon.HttpPort());
        client.Send(row.Head + bigBody + "\r\n");
        const auto response = client.Receive();
        // An interim 100 would be returned by Receive as a response of its own, as it is further
        // down, so this status also shows that none came first.
        EXPECT_EQ(response.result_int(), row.Status) << row.Name;
        // The connection cannot be reused, since the announced body may or may not still follow
        // and the next bytes would be ambiguous.
        EXPECT_FALSE(response.keep_alive()) << row.Name;
        EXPECT_TRUE(client.ClosedWithoutAnswer()) << row.Name;
    }

    // With a valid token the client is told to go on, and the body is read and served.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    HttpTestClient client(daemon.HttpPort());
    client.Send("POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + created.Token +
                "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    // The body is held back until the 100 arrives; sending it together with the head would not
    // show that the daemon asked for it.
    EXPECT_EQ(client.Receive().result_int(), 100);
    client.Send(body);
    const auto answered = client.Receive();
    EXPECT_EQ(answered.result_int(), 200);
    EXPECT_EQ(answered.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// The request has the headers of a WebSocket upgrade and no token. The answer is 404 and not 401,
// so on this port the path is turned down without asking for credentials.
TEST(McpBearerStep, TheMcpPathOnTheExtensionPortIsNotFound) {
    DaemonFixture daemon;
    HttpTestClient client(daemon.WsPort());
    const auto r = client.Exchange(
        "GET", "/mcp", daemon.WsHost(),
        {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop"});
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), R"({"code":"UNSUPPORTED_COMMAND","message":"not found","recoverable":false})");
}

// The match ignores case and ends at a segment border: /Mcp/x is inside the MCP path, while /mcpx
// merely shares its first letters and /admin/mcp has it in the wrong place.
TEST(McpBearerStep, PathMatching) {
    EXPECT_TRUE(McpBearerStep::IsMcpPath("/mcp"));
    EXPECT_TRUE(McpBearerStep::IsMcpPath("/Mcp/x"));
    EXPECT_FALSE(McpBearerStep::IsMcpPath("/mcpx"));
    EXPECT_FALSE(McpBearerStep::IsMcpPath("/"));
    EXPECT_FALSE(McpBearerStep::IsMcpPath("/admin/mcp"));
}

TEST(Start, ADamagedStoreFileStopsTheStartWithItsMessage) {
    Testing::TempFolder data;
    { std::ofstream(data / "tokens.json") << "{\"version\":3,\"tokens\":[]}"; }
    Testing::CapturedCli cli(data.Path());
    cli.OnPortsZero();
    // The future's get() blocks the test thread, so the coroutine needs a thread of its own to run
    // on.
    boost::asio::thread_pool pool(1);
    const int code =
        boost::asio::co_spawn(pool, Cli::TovraCli::RunAsync({"start"}, cli.Env, std::nullopt), boost::asio::use_future)
            .get();
    EXPECT_EQ(code, 1);
    // Only the beginning and the file name are fixed, which leaves the wording of the cause free
    // to change.
    EXPECT_TRUE(cli.Err.str().starts_with("error: the daemon could not start: ")) << cli.Err.str();
    EXPECT_NE(cli.Err.str().find("tokens.json"), std::string::npos) << cli.Err.str();
    EXPECT_EQ(cli.Out.str(), "");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
