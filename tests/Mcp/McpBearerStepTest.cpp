#include <gtest/gtest.h>

#include "Cli/TovraCli.hpp"
#include "Mcp/McpBearerStep.hpp"
#include "Mcp/TokenStore.hpp"
#include "support/CliTestSupport.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

namespace Tovra::Bridge::Mcp {
namespace {

using Testing::DaemonFixture;
using Testing::HttpTestClient;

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
            EXPECT_NE(response.result_int(), 401) << row.Target;
        } else {
            EXPECT_EQ(response.result_int(), 401) << row.Target;
            EXPECT_EQ(response.body(), kRefusal);
            EXPECT_EQ(response[boost::beast::http::field::www_authenticate], "Bearer");
        }
    }
}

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
    boost::asio::thread_pool pool(2);
    const int code =
        boost::asio::co_spawn(pool, Cli::TovraCli::RunAsync({"start"}, cli.Env, std::nullopt), boost::asio::use_future)
            .get();
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(cli.Err.str().starts_with("error: the daemon could not start: ")) << cli.Err.str();
    EXPECT_NE(cli.Err.str().find("tokens.json"), std::string::npos) << cli.Err.str();
    EXPECT_EQ(cli.Out.str(), "");
}

} // namespace
} // namespace Tovra::Bridge::Mcp
