#include <gtest/gtest.h>

#include "Admin/AdminEndpoints.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Storage/SecureFile.hpp"
#include "support/TempFolder.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/WaitUntil.hpp"
#include "support/AdminClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace Tovra::Bridge::Admin {
namespace {

using Testing::AdminClient;
using Testing::DaemonFixture;
using Testing::ErrorBody;
using Testing::HttpTestClient;

const std::string AdminRequired = ErrorBody("AUTH_FAILED", "admin token required");
const std::string NotFound = ErrorBody("UNSUPPORTED_COMMAND", "not found");

std::string statusBody(DaemonFixture& daemon) {
    return R"({"protocolVersion":19,"wsPort":)" + std::to_string(daemon.WsPort()) + R"(,"httpPort":)" +
           std::to_string(daemon.HttpPort()) + "}";
}

TEST(AdminFrame, TheAdminHeaderMustHoldExactlyTheToken) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string other = Protocol::AuthCrypto::EncodeBase64Url(std::vector<std::uint8_t>(32, 7));
    struct Row {
        const char* Name;
        std::vector<std::string> Headers;
        unsigned Status;
    };
    const Row rows[] = {
        {"the token", {"X-Tovra-Admin: " + admin.Token}, 200},
        {"the header name in another case", {"x-tovra-ADMIN: " + admin.Token}, 200},
        {"no header", {}, 401},
        {"an empty header", {"X-Tovra-Admin: "}, 401},
        {"another token", {"X-Tovra-Admin: " + other}, 401},
        {"the token with a trailing space", {"X-Tovra-Admin: " + admin.Token + " "}, 401},
        {"the token with a trailing tab", {"X-Tovra-Admin: " + admin.Token + "\t"}, 401},
        {"the token less its last character", {"X-Tovra-Admin: " + admin.Token.substr(0, 42)}, 401},
        {"the token twice on two lines", {"X-Tovra-Admin: " + admin.Token, "X-Tovra-Admin: " + admin.Token}, 401},
        {"the token and an empty line", {"X-Tovra-Admin: " + admin.Token, "X-Tovra-Admin: "}, 401},
        {"an empty line and the token", {"X-Tovra-Admin: ", "X-Tovra-Admin: " + admin.Token}, 401},
        {"two empty lines", {"X-Tovra-Admin: ", "X-Tovra-Admin: "}, 401},
        {"the token in the Authorization header", {"Authorization: Bearer " + admin.Token}, 401},
    };
    for (const auto& row : rows) {
        const auto response = admin.Raw("GET", "/admin/status", row.Headers);
        EXPECT_EQ(response.result_int(), row.Status) << row.Name;
        EXPECT_EQ(response.body(), row.Status == 200 ? statusBody(daemon) : AdminRequired) << row.Name;
    }
}

TEST(AdminFrame, TheTokenFileHoldsFortyThreeCharactersOfThirtyTwoBytes) {
    DaemonFixture daemon;
    const auto text = Testing::ReadFileText(daemon.DataDir() / "admin.token");
    ASSERT_EQ(text.size(), 43U);
    EXPECT_TRUE(Protocol::AuthCrypto::TryDecodeBase64Url(text, 32).has_value());
    // Not hosted: no hosted token is made.
    EXPECT_FALSE(std::filesystem::exists(daemon.DataDir() / "hosted-admin.token"));
}

TEST(AdminFrame, ATokenFileWithALineBreakIsKeptAcrossStarts) {
    Testing::TempFolder data;
    const auto token = Protocol::AuthCrypto::EncodeBase64Url(std::vector<std::uint8_t>(32, 3));
    Storage::SecureFile::WriteAllText(data.Path() / "admin.token", token + "\n");
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = data.Path();
    DaemonFixture daemon(options);
    AdminClient admin(daemon);
    EXPECT_EQ(admin.CallWith(token, "GET", "/admin/status").result_int(), 200);
    EXPECT_EQ(Testing::ReadFileText(data.Path() / "admin.token"), token + "\n");
}

TEST(AdminFrame, StatusAnswersTheProtocolAndThePortsInOrder) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    for (const auto* target : {"/admin/status", "/admin/status/", "/Admin/STATUS", "/admin/status?x=1"}) {
        const auto response = admin.Call("GET", target);
        EXPECT_EQ(response.result_int(), 200) << target;
        EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json; charset=utf-8") << target;
        EXPECT_EQ(response.body(), statusBody(daemon)) << target;
    }
}

TEST(AdminFrame, RoutingAnswersUnknownMethodsWith405BeforeTheFilter) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    struct Row {
        const char* Method;
        const char* Target;
        const char* Allow;
    };
    const Row rows[] = {
        {"HEAD", "/admin/status", "GET"},
        {"POST", "/admin/browsers", "GET"},
        {"DELETE", "/admin/tokens/", "POST, GET"},
        {"DELETE", "/admin/relay/targets/", "GET"},
        {"GET", "/admin/stop", "POST"},
        {"POST", "/admin/upload-dir", "GET, PUT, DELETE"},
        {"GET", "/admin/hosted/add", "POST"},
    };
    for (const auto& row : rows) {
        // Without any token: the method is refused before the token is asked for.
        const auto response = admin.Raw(row.Method, row.Target, {});
        EXPECT_EQ(response.result_int(), 405) << row.Method << " " << row.Target;
        EXPECT_EQ(response[boost::beast::http::field::allow], row.Allow) << row.Method << " " << row.Target;
        EXPECT_EQ(response.body(), "") << row.Method << " " << row.Target;
    }
    // A path with an empty segment where a value belongs is no route at all.
    const auto empty = admin.Call("DELETE", "/admin/tokens//");
    EXPECT_EQ(empty.result_int(), 404);
    EXPECT_EQ(empty.body(), "");
}

TEST(AdminFrame, OnlyTheAdminPortServesTheAdminApi) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    // An extension's upgrade request passes the extension port's guards; the filter refuses it.
    HttpTestClient client(daemon.WsPort());
    const auto response = client.Exchange(
        "GET", "/admin/status", daemon.WsHost(),
        {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop",
         std::string_view("X-Tovra-Admin: " + admin.Token)});
    EXPECT_EQ(response.result_int(), 404);
    EXPECT_EQ(response.body(), NotFound);
}

TEST(AdminFrame, HostedRoutesOnADaemonThatIsNotHostedAreNotFoundForAnAdminOnly) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    for (const auto* route : {"/admin/hosted/add", "/admin/hosted/rotate", "/admin/hosted/remove"}) {
        const auto withToken = admin.Call("POST", route, "{}");
        EXPECT_EQ(withToken.result_int(), 404) << route;
        EXPECT_EQ(withToken.body(), NotFound) << route;
        const auto without = admin.Raw("POST", route, {}, "{}");
        EXPECT_EQ(without.result_int(), 401) << route;
        EXPECT_EQ(without.body(), AdminRequired) << route;
    }
}

TEST(AdminFrame, SmallBodiesAreReadUpToFourKilobytes) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    // {"name":"n1","pad":"xxx...x"} padded to an exact size.
    const auto bodyOf = [](std::string name, std::size_t size) {
        std::string body = R"({"name":")" + name + R"(","pad":")";
        body += std::string(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    const std::string malformedName =
        ErrorBody("UNSUPPORTED_COMMAND", "token name must match [a-z0-9][a-z0-9_-]{0,63}");

    const auto exact = admin.Call("POST", "/admin/tokens", bodyOf("n1", 4096));
    EXPECT_EQ(exact.result_int(), 201);
    const auto over = admin.Call("POST", "/admin/tokens", bodyOf("n2", 4097));
    EXPECT_EQ(over.result_int(), 400);
    EXPECT_EQ(over.body(), malformedName);

    // The same bodies without a declared length (chunked): measured by what came.
    const auto chunked = [&](const std::string& body) {
        HttpTestClient client(daemon.HttpPort());
        std::ostringstream size;
        size << std::hex << body.size();
        client.Send("POST /admin/tokens HTTP/1.1\r\nHost: " + daemon.HttpHost() + "\r\nX-Tovra-Admin: " + admin.Token +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body + "\r\n0\r\n\r\n");
        return client.Receive();
    };
    EXPECT_EQ(chunked(bodyOf("n3", 4096)).result_int(), 201);
    const auto chunkedOver = chunked(bodyOf("n4", 4097));
    EXPECT_EQ(chunkedOver.result_int(), 400);
    EXPECT_EQ(chunkedOver.body(), malformedName);

    // A declared length over the limit is refused whatever the body.
    HttpTestClient declared(daemon.HttpPort());
    const std::string small = R"({"name":"n5")";
    const std::string body = small + std::string(4097 - small.size() - 1, ' ') + "}";
    declared.Send("POST /admin/tokens HTTP/1.1\r\nHost: " + daemon.HttpHost() + "\r\nX-Tovra-Admin: " + admin.Token +
                  "\r\nContent-Length: 4097\r\n\r\n" + body);
    EXPECT_EQ(declared.Receive().body(), malformedName);
}

TEST(AdminFrame, ARequestIsAnsweredOnItsHeadBeforeAnyOfItsBody) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string other = Protocol::AuthCrypto::EncodeBase64Url(std::vector<std::uint8_t>(32, 7));
    const std::string malformedName =
        ErrorBody("UNSUPPORTED_COMMAND", "token name must match [a-z0-9][a-z0-9_-]{0,63}");
    struct Row {
        const char* Name;
        std::string Head; // request line and header lines; the body they announce is never sent
        unsigned Status;
        std::string Body;
    };
    const auto head = [&](std::string_view method, std::string_view target, std::string_view lines) {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + daemon.HttpHost() + "\r\n" +
               std::string(lines) + "\r\n";
    };
    const std::string token = "X-Tovra-Admin: " + admin.Token + "\r\n";
    const std::string huge = "Content-Length: 16000000\r\n";
    const std::string proceed = "Expect: 100-continue\r\n";
    const Row rows[] = {
        // Without the token, whatever the body: refused by the filter, not a byte of the body read.
        {"no token, a huge body", head("POST", "/admin/tokens", huge), 401, AdminRequired},
        {"no token, a huge body, asked to continue", head("POST", "/admin/pair", huge + proceed), 401, AdminRequired},
        {"no token, chunks", head("POST", "/admin/unpair", "Transfer-Encoding: chunked\r\n"), 401, AdminRequired},
        {"no token, a route without a body", head("GET", "/admin/status", huge), 401, AdminRequired},
        {"another token, a hosted route", head("POST", "/admin/hosted/add", "X-Tovra-Admin: " + other + "\r\n" + huge),
         401, AdminRequired},
        {"an empty admin line, then the token", head("PUT", "/admin/upload-dir", "X-Tovra-Admin: \r\n" + token + huge),
         401, AdminRequired},
        // With the token: a route without a body never waits for one.
        {"status with a body announced", head("GET", "/admin/status", token + "Content-Length: 10\r\n"), 200,
         statusBody(daemon)},
        {"browsers with a body announced", head("GET", "/admin/browsers", token + huge), 200, R"({"browsers":[]})"},
        // With the token: a declared length over 4096 makes every member absent, unread.
        {"a token with 5000 bytes announced", head("POST", "/admin/tokens", token + "Content-Length: 5000\r\n"), 400,
         malformedName},
        {"a token with 4097 bytes announced, asked to continue",
         head("POST", "/admin/tokens", token + "Content-Length: 4097\r\n" + proceed), 400, malformedName},
    };
    for (const auto& row : rows) {
        HttpTestClient client(daemon.HttpPort());
        client.Send(row.Head);
        const auto response = client.Receive();
        EXPECT_EQ(response.result_int(), row.Status) << row.Name;
        EXPECT_EQ(response.body(), row.Body) << row.Name;
        // The rest of the request is never read, so the connection ends with the answer.
        EXPECT_FALSE(response.keep_alive()) << row.Name;
        EXPECT_TRUE(client.ClosedWithoutAnswer()) << row.Name;
    }
}

TEST(AdminFrame, BodiesThatAreNoJsonObjectMakeEveryMemberAbsent) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string malformed = ErrorBody("AUTH_FAILED", "malformed pair code");
    for (const auto* body :
         {"", "[]", R"("ABCDEFGHIJKLMNOPQRSTUVWXYZ")", "12", "null", "true", "{", R"({"code":12})", R"({"code":null})",
          R"({"Code":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})", "{} {}", R"({"code":"ABCDE"})"}) {
        const auto response = admin.Call("POST", "/admin/pair", body);
        EXPECT_EQ(response.result_int(), 400) << body;
        EXPECT_EQ(response.body(), malformed) << body;
    }
}

TEST(AdminFrame, BrowsersListsNoneWhenNoneIsConnected) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const auto response = admin.Call("GET", "/admin/browsers", "ignored body");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"browsers":[]})");
}

TEST(AdminFrame, StopAnswersFirstAndThenStopsTheDaemon) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const auto response = admin.Call("POST", "/admin/stop", "ignored");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"stopping":true})");
    auto stopped = boost::asio::co_spawn(daemon.Loop(), daemon.Server().CompletionAsync(), boost::asio::use_future);
    EXPECT_EQ(stopped.wait_for(Testing::FutureHangGuard), std::future_status::ready);
}

} // namespace
} // namespace Tovra::Bridge::Admin
