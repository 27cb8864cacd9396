// The daemon's front door against callers without credentials, on real loopback sockets: they
// hear the refusal of their credentials whatever body they announce, and however many sockets they
// hold, an admin request, an MCP request and an extension are still served.

#include <gtest/gtest.h>

#include "Mcp/TokenStore.hpp"
#include "support/AdminClient.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ScriptedExtension.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {
namespace {

const std::string frontDoorAdminRequired = ErrorBody("AUTH_FAILED", "admin token required");
const std::string frontDoorBearerRequired = ErrorBody("AUTH_FAILED", "valid Bearer token required");
const std::string frontDoorTooLarge = ErrorBody("QUOTA_EXCEEDED", "request body too large");

std::string frontDoorMcpToken(DaemonFixture& daemon) {
    auto created = daemon.Server().Services().Tokens->Create("agent-1", false, std::chrono::system_clock::now());
    if (created.Outcome != Mcp::TokenStore::CreateOutcome::Created) throw std::runtime_error("no MCP token");
    return created.Token;
}

TEST(FrontDoor, CredentialsAreCheckedBeforeTheSizeOfTheBody) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string bearer = "Authorization: Bearer " + frontDoorMcpToken(daemon) + "\r\n";
    const std::string adminToken = "X-Tovra-Admin: " + admin.Token + "\r\n";
    const std::string malformedName =
        ErrorBody("UNSUPPORTED_COMMAND", "token name must match [a-z0-9][a-z0-9_-]{0,63}");

    const auto head = [&](std::string_view target, std::string_view lines) {
        return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + daemon.HttpHost() +
               "\r\nContent-Type: application/json\r\n" + std::string(lines) + "\r\n";
    };
    const std::string justOver = "Content-Length: 16777217\r\n";
    const std::string huge = "Content-Length: 99999999999999\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    // One chunk one byte over the limit, sent whole.
    std::ostringstream overSize;
    overSize << std::hex << (16 * 1024 * 1024 + 1);
    const std::string chunksOver = overSize.str() + "\r\n" + std::string(16 * 1024 * 1024 + 1, ' ') + "\r\n0\r\n\r\n";
    struct Row {
        const char* Name;
        std::string Request; // the head, and what of the body is sent (nothing when it is refused on the head)
        unsigned Status;
        std::string Body;
    };
    const Row rows[] = {
        {"admin without a token, just over the limit", head("/admin/tokens", justOver), 401, frontDoorAdminRequired},
        {"admin without a token, a huge length", head("/admin/pair", huge), 401, frontDoorAdminRequired},
        {"admin without a token, chunks", head("/admin/unpair", chunked), 401, frontDoorAdminRequired},
        // The route answers its own first check: the body, over 4096 bytes, is never read.
        {"admin with the token, just over the limit", head("/admin/tokens", adminToken + justOver), 400,
         malformedName},
        {"admin with the token, a huge length", head("/admin/tokens", adminToken + huge), 400, malformedName},
        {"MCP without a bearer, just over the limit", head("/mcp", justOver), 401, frontDoorBearerRequired},
        {"MCP without a bearer, a huge length", head("/mcp", huge), 401, frontDoorBearerRequired},
        {"MCP without a bearer, chunks", head("/mcp", chunked), 401, frontDoorBearerRequired},
        {"MCP with a bearer, just over the limit", head("/mcp", bearer + justOver), 413, frontDoorTooLarge},
        {"MCP with a bearer, a huge length", head("/mcp", bearer + huge), 413, frontDoorTooLarge},
        {"MCP with a bearer, chunks over the limit", head("/mcp", bearer + chunked) + chunksOver, 413,
         frontDoorTooLarge},
    };
    for (const auto& row : rows) {
        HttpTestClient client(daemon.HttpPort());
        client.Send(row.Request);
        const auto response = client.Receive();
        EXPECT_EQ(response.result_int(), row.Status) << row.Name;
        EXPECT_EQ(response.body(), row.Body) << row.Name;
        EXPECT_TRUE(response[boost::beast::http::field::content_type].starts_with("application/json")) << row.Name;
        EXPECT_FALSE(response.keep_alive()) << row.Name;
    }
}

// A socket the flood holds open against a port, in one of the ways a caller without credentials can.
enum class FrontDoorHold {
    Silent,     // never sends a byte
    HalfAHead,  // a head that never ends
    IdleAfterRefusal, // a whole request refused, then nothing more
};

class FrontDoorFlood {
public:
    // `count` sockets against `port`, taking turns at the ways to hold one.
    FrontDoorFlood(std::uint16_t port, const std::string& host, std::size_t count) {
        const std::string request = "GET /admin/status HTTP/1.1\r\nHost: " + host + "\r\n";
        for (std::size_t i = 0; i < count; ++i) {
            auto& socket = sockets_.emplace_back(io_);
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
            boost::system::error_code ec; // a socket displaced meanwhile may be gone already
            switch (static_cast<FrontDoorHold>(i % 3)) {
            case FrontDoorHold::Silent:
                break;
            case FrontDoorHold::HalfAHead:
                boost::asio::write(socket, boost::asio::buffer(request), ec);
                break;
            case FrontDoorHold::IdleAfterRefusal: {
                boost::asio::write(socket, boost::asio::buffer(request + "\r\n"), ec);
                char answer[512];
                socket.read_some(boost::asio::buffer(answer), ec);
                break;
            }
            }
        }
    }

private:
    boost::asio::io_context io_;
    std::vector<boost::asio::ip::tcp::socket> sockets_;
};

TEST(FrontDoor, AFloodOfSocketsWithoutCredentialsKeepsNobodyOut) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const auto mcpToken = frontDoorMcpToken(daemon);
    const auto credentials = ScriptedExtension::NewCredentials("chromium-abcdefgh");
    daemon.SeedPairing(credentials.BrowserId, credentials.Secret, ScriptedExtension::DefaultExtensionId);

    // More sockets than a port has slots, on both ports; and on the extension port WebSockets
    // that never say HELLO, more than there are handshake slots.
    FrontDoorFlood adminPort(daemon.HttpPort(), daemon.HttpHost(), 300);
    FrontDoorFlood extensionPort(daemon.WsPort(), daemon.WsHost(), 300);
    std::vector<std::unique_ptr<ScriptedExtension>> silentSessions;
    for (int i = 0; i < 20; ++i) {
        silentSessions.push_back(std::make_unique<ScriptedExtension>(daemon.WsPort()));
    }

    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    for (int round = 0; round < 3; ++round) {
        const auto status = admin.Call("GET", "/admin/status");
        EXPECT_EQ(status.result_int(), 200) << round;

        HttpTestClient mcp(daemon.HttpPort());
        const auto answered = mcp.Exchange("POST", "/mcp", daemon.HttpHost(),
                                           {"Authorization: Bearer " + mcpToken, "Content-Type: application/json"},
                                           ping);
        EXPECT_EQ(answered.result_int(), 200) << round;
        EXPECT_EQ(answered.body(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << round;

        // The upgrade is answered, and the browser gets through its handshake to READY.
        ScriptedExtension browser(daemon.WsPort());
        browser.Handshake(credentials);
    }
}

} // namespace
} // namespace Tovra::Bridge::Testing
