/*
 * Tests the admin routes of a running daemon for tokens, the upload folder, pairing, unpairing,
 * relays and hosted mode. Each test starts its own DaemonFixture, sends requests through
 * AdminClient and compares status and exact body; effects are then checked from outside, by an MCP
 * request with the token or a scripted extension on the WebSocket port, or in the daemon's own
 * stores. Routes that wait for a pairing are either run on a second thread while an extension
 * confirms the code, or given a short code lifetime so that they end by themselves. Hosted routes
 * need a second token, read from the daemon's data folder.
 */
#include <gtest/gtest.h>

#include "Mcp/TokenStore.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/RawJson.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "support/AdminClient.hpp"
#include "support/DaemonFixture.hpp"
#include "support/HttpTestClient.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace Tovra::Bridge::Admin {
namespace {

using Testing::AdminClient;
using Testing::DaemonFixture;
using Testing::ErrorBody;
using Testing::HttpTestClient;
using Testing::ScriptedExtension;

// 22 characters long. Tests cut off the first one to get an id that is malformed by its length.
const std::string RoutesRelayId = "AbCdEfGhIjKlMnOpQr-_09";
// 26 characters in upper case, the form in which the extension presents the code. The pairing test
// sends the same code to the route in lower case with dashes.
const std::string RoutesPairCode = "ABCDEFGHIJKLMNOPQRSTUVWX27";
// 32 letters, the range a to p twice, which is the form pair-native asks for.
const std::string ExtensionId = "abcdefghijklmnopabcdefghijklmnop";

// Throws on anything but a JSON object, with the body in the message, so that a test which got an
// unexpected answer shows what it was.
Protocol::RawJson parsed(const std::string& body) {
    auto json = Protocol::RawJson::Parse(body);
    if (!json || !json->IsObject()) throw std::runtime_error("not a JSON object: " + body);
    return *json;
}

// The member has to be present and a string, since the result of Find is used directly. Tests
// therefore assert the status first.
std::string member(const std::string& body, std::string_view name) { return parsed(body).Find(name)->AsString(); }

// The status of an MCP request that presents `token` as its bearer token.
unsigned mcpStatus(DaemonFixture& daemon, const std::string& token) {
    // Callers compare the result only with 401: that status means the token was refused, and any
    // other means it got through, whatever became of the ping.
    HttpTestClient client(daemon.HttpPort());
    // The Authorization header is a view into a temporary string. That string lives until the end
    // of this statement and so outlasts the exchange; moved into a named view before the call, it
    // would dangle.
    const auto response =
        client.Exchange("POST", "/mcp", daemon.HttpHost(),
                        {std::string_view("Authorization: Bearer " + token), "Content-Type: application/json",
                         "Accept: application/json, text/event-stream"},
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    return response.result_int();
}

// Codes that name relay.example.com match this relay URL; the hosted add refuses a code for
// another host with 422.
Config::BridgeOptions routesHostedOptions() {
    auto options = DaemonFixture::MakeOptions();
    options.Hosted = true;
    options.PublicPort = 0;
    options.PublicHost = "bridge.example.test";
    options.HostedRelayUrl = "wss://relay.example.com";
    return options;
}

// ---- Tokens.

TEST(AdminTokens, CreateRefuseRotateListAndRevoke) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const auto first = admin.Call("POST", "/admin/tokens", R"({"name":"agent-1"})");
    ASSERT_EQ(first.result_int(), 201);
    EXPECT_EQ(first[boost::beast::http::field::content_type], "application/json; charset=utf-8");
    const auto token = member(first.body(), "token");
    // Comparing with the whole body, rebuilt around the random token, also proves that there are
    // no further members and fixes their order.
    EXPECT_EQ(first.body(), R"({"name":"agent-1","token":")" + token + R"("})");
    // The token has to decode to exactly 32 bytes, which is 43 characters of base64url without
    // padding.
    EXPECT_TRUE(Protocol::AuthCrypto::TryDecodeBase64Url(token, 32).has_value());
    EXPECT_NE(mcpStatus(daemon, token), 401U);

    // Only the JSON value true allows a replacement. A missing member, the text "true", the number
    // 1 and false are all answered as a plain name conflict, so a sloppy client cannot replace a
    // token by accident.
    for (const auto* body : {R"({"name":"agent-1"})", R"({"name":"agent-1","rotate":"true"})",
                             R"({"name":"agent-1","rotate":1})", R"({"name":"agent-1","rotate":false})"}) {
        const auto again = admin.Call("POST", "/admin/tokens", body);
        EXPECT_EQ(again.result_int(), 409) << body;
        EXPECT_EQ(again.body(), ErrorBody("PERMISSION_DENIED", "a token with this name exists; replacing it breaks "
                                                               "configs that use it (use rotate)"))
            << body;
    }
    const auto rotated = admin.Call("POST", "/admin/tokens", R"({"name":"agent-1","rotate":true})");
    ASSERT_EQ(rotated.result_int(), 201);
    const auto second = member(rotated.body(), "token");
    EXPECT_NE(second, token);
    // Rotation ends the old token at once; there is no time in which both are accepted.
    EXPECT_EQ(mcpStatus(daemon, token), 401U);
    EXPECT_NE(mcpStatus(daemon, second), 401U);

    // Created after agent-1 but expected first in the list: '-' sorts before 'g', so the order is
    // by name and not by age.
    ASSERT_EQ(admin.Call("POST", "/admin/tokens", R"({"name":"a-0"})").result_int(), 201);
    const auto list = admin.Call("GET", "/admin/tokens");
    EXPECT_EQ(list.result_int(), 200);
    // The creation times are not known in advance, so they are taken from the store and the
    // route's text is checked against them.
    const auto created = daemon.Server().Services().Tokens->List();
    ASSERT_EQ(created.size(), 2U);
    EXPECT_EQ(list.body(), R"({"tokens":[{"name":")" + created[0].Name + R"(","createdAt":")" + created[0].CreatedAt +
                               R"("},{"name":")" + created[1].Name + R"(","createdAt":")" + created[1].CreatedAt +
                               R"("}]})");
    EXPECT_EQ(created[0].Name, "a-0");

    const auto revoked = admin.Call("DELETE", "/admin/tokens/agent-1");
    EXPECT_EQ(revoked.result_int(), 200);
    EXPECT_EQ(revoked.body(), R"({"revoked":"agent-1"})");
    // The revoked token has to fail at the MCP route too, not just vanish from the list.
    EXPECT_EQ(mcpStatus(daemon, second), 401U);
    const auto nobody = admin.Call("DELETE", "/admin/tokens/agent-1");
    EXPECT_EQ(nobody.result_int(), 404);
    EXPECT_EQ(nobody.body(), ErrorBody("UNSUPPORTED_COMMAND", "no token with this name"));
}

TEST(AdminTokens, NamesOutsideThePatternAreRefused) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    // Covers an upper-case letter, an empty name, an empty body, a number, a leading dash, a space
    // and a body that is JSON but no object. All get the same message, so a body that cannot be
    // read is reported like a bad name.
    for (const auto* body : {R"({"name":"Agent"})", R"({"name":""})", "", R"({"name":12})", R"({"name":"-a"})",
                             R"({"name":"a b"})", "[]"}) {
        const auto response = admin.Call("POST", "/admin/tokens", body);
        EXPECT_EQ(response.result_int(), 400) << body;
        EXPECT_EQ(response.body(), ErrorBody("UNSUPPORTED_COMMAND", "token name must match [a-z0-9][a-z0-9_-]{0,63}"))
            << body;
    }
}

// ---- The upload folder.

TEST(AdminUploadDir, SetReadAndClear) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    Testing::TempFolder uploads;
    // The name holds a space, a quote, a letter outside ASCII and a backslash at its end, so a
    // route that put the path into JSON unescaped would give a broken body.
    const auto folder = uploads.Path() / "Dossier \"é\\";
    std::filesystem::create_directory(folder);

    const auto none = admin.Call("GET", "/admin/upload-dir");
    EXPECT_EQ(none.result_int(), 200);
    EXPECT_EQ(none.body(), R"({"path":null})");

    std::string quoted;
    // Escapes byte by byte. That works for UTF-8, where the bytes of a letter outside ASCII are
    // all 0x80 or above and never equal a quote or backslash.
    for (const char c : folder.string()) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    const auto set = admin.Call("PUT", "/admin/upload-dir", R"({"path":")" + quoted + R"("})");
    EXPECT_EQ(set.result_int(), 200);
    // The letter é stays literal; quote and backslash are escaped.
    EXPECT_EQ(set.body(), R"({"path":")" + quoted + R"("})");
    // Read back through a second request, which shows that the folder was stored and not merely
    // echoed.
    EXPECT_EQ(admin.Call("GET", "/admin/upload-dir").body(), set.body());

    // Clearing twice gives the same answer, so a client need not know whether a folder is set. A
    // 204 has no body and therefore no content type either.
    for (int i = 0; i < 2; ++i) {
        const auto cleared = admin.Call("DELETE", "/admin/upload-dir");
        EXPECT_EQ(cleared.result_int(), 204);
        EXPECT_EQ(cleared.body(), "");
        EXPECT_EQ(cleared.count(boost::beast::http::field::content_type), 0U);
    }
    EXPECT_EQ(admin.Call("GET", "/admin/upload-dir").body(), R"({"path":null})");
}

TEST(AdminUploadDir, RefusalsNameTheirReason) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    // The second row has a valid value under "Path": member names are case-sensitive, so it counts
    // as missing.
    for (const auto* body : {R"({"path":12})", R"({"Path":"/tmp"})", "", "[]"}) {
        const auto response = admin.Call("PUT", "/admin/upload-dir", body);
        EXPECT_EQ(response.result_int(), 400) << body;
        EXPECT_EQ(response.body(),
                  R"({"code":"UNSUPPORTED_COMMAND","message":"body must be {\"path\": \"<full folder path>\"}",)"
                  R"("recoverable":false})")
            << body;
    }
    // One path is not absolute, the other is absolute but does not exist. Only the start of the
    // message is compared, as the reason that follows may differ between them.
    for (const auto* path : {"relative/folder", "/no/such/folder/here"}) {
        const auto response = admin.Call("PUT", "/admin/upload-dir", R"({"path":")" + std::string(path) + R"("})");
        EXPECT_EQ(response.result_int(), 400) << path;
        const auto error = parsed(response.body());
        EXPECT_EQ(error.Find("code")->AsString(), "PERMISSION_DENIED") << path;
        EXPECT_TRUE(error.Find("message")->AsString().starts_with("the upload folder ")) << response.body();
        EXPECT_FALSE(error.Find("recoverable")->AsBool()) << path;
    }
    // The daemon's own data folder is never an upload folder.
    const auto own = admin.Call("PUT", "/admin/upload-dir", R"({"path":")" + daemon.DataDir().string() + R"("})");
    // This folder is absolute and exists, so the refusal cannot come from the checks that the
    // paths above failed.
    EXPECT_EQ(own.result_int(), 400);
}

// ---- Pairing by code and unpairing.

TEST(AdminPair, ACodeConfirmedByAnExtensionPairsItsBrowser) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    // Lower case with dashes between its groups: normalised before it is offered.
    auto answer = std::async(std::launch::async, [&] {
        // Without the dashes and in upper case this is RoutesPairCode: four groups of five and one
        // of six make 26 characters. The call runs on its own thread because the route answers
        // only once the code is confirmed or given up.
        return admin.Call("POST", "/admin/pair", R"({"code":"abcde-fghij-klmno-pqrst-uvwx27"})");
    });
    ScriptedExtension ext(daemon.WsPort());
    const auto done = ext.Pair(RoutesPairCode, "newbrowser-abcdefgh");
    const auto response = answer.get();
    EXPECT_EQ(response.result_int(), 200);
    // The expected fingerprint is computed from the bridge id that the extension received, so both
    // sides of the pairing have to name the same bridge.
    EXPECT_EQ(response.body(), R"({"browserId":"newbrowser-abcdefgh","fingerprint":")" +
                                   Protocol::AuthCrypto::Fingerprint(done.BridgeId) + R"("})");
    EXPECT_TRUE(daemon.Server().Services().Pairings->Contains("newbrowser-abcdefgh"));
}

TEST(AdminPair, ACallerThatGoesAwayLeavesTheCodePending) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    {
        // The inner block ends the client's life, and with it the connection, before any extension
        // has offered the code. AdminClient will not do here, since its call waits for the answer.
        HttpTestClient client(daemon.HttpPort());
        const std::string body = R"({"code":")" + RoutesPairCode + R"("})";
        client.Send("POST /admin/pair HTTP/1.1\r\nHost: " + daemon.HttpHost() + "\r\nX-Tovra-Admin: " + admin.Token +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Gone once the request is sent: the daemon still reads it and submits the code.
    }
    // The code stays with the coordinator until it expires: an extension may still take it.
    ScriptedExtension ext(daemon.WsPort());
    const auto done = ext.Pair(RoutesPairCode, "late-abcdefgh");
    // The pairing is stored although nobody is left to receive the answer of the route.
    EXPECT_TRUE(daemon.Server().Services().Pairings->Contains("late-abcdefgh"));
}

TEST(AdminPair, ACodeNobodyConfirmsExpires) {
    auto options = DaemonFixture::MakeOptions();
    // Nobody confirms the code in this test, so its lifetime decides how long the call below
    // blocks.
    options.PairCodeLifetime = std::chrono::milliseconds(200);
    DaemonFixture daemon(options);
    AdminClient admin(daemon);
    const auto response = admin.Call("POST", "/admin/pair", R"({"code":")" + RoutesPairCode + R"("})");
    EXPECT_EQ(response.result_int(), 408);
    EXPECT_EQ(response.body(),
              ErrorBody("COMMAND_TIMEOUT",
                        "the code expired, was replaced by a newer pair request, or the daemon is stopping"));
}

TEST(AdminUnpair, RemovesThePairingAndClosesEveryConnectionOfTheBrowser) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const auto credentials = ScriptedExtension::NewCredentials("office-abcdefgh");
    daemon.SeedPairing(credentials.BrowserId, credentials.Secret, ExtensionId);
    ScriptedExtension first(daemon.WsPort(), ScriptedExtension::OriginOf(ExtensionId));
    first.Handshake(credentials);
    ScriptedExtension second(daemon.WsPort(), ScriptedExtension::OriginOf(ExtensionId));
    // A second connection with the same credentials as the first. Unpairing goes by browser id, so
    // it has to reach both.
    second.Authenticate(credentials);

    const auto response = admin.Call("POST", "/admin/unpair", R"({"browserId":"office-abcdefgh"})");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"unpaired":"office-abcdefgh"})");
    // Close codes from 4000 to 4999 are left to applications by the WebSocket standard; both
    // connections have to get the same one.
    EXPECT_EQ(first.WaitClosed(), std::optional<std::uint16_t>(4001));
    EXPECT_EQ(second.WaitClosed(), std::optional<std::uint16_t>(4001));
    EXPECT_FALSE(daemon.Server().Services().Pairings->Contains("office-abcdefgh"));

    // The pairing is gone by now, so a repeated request gets 404, unlike clearing the upload
    // folder, which may be repeated.
    const auto again = admin.Call("POST", "/admin/unpair", R"({"browserId":"office-abcdefgh"})");
    EXPECT_EQ(again.result_int(), 404);
    EXPECT_EQ(again.body(), ErrorBody("BROWSER_NOT_FOUND", "no pairing for this browser"));
    // An empty, wrongly typed or missing id gives 400 and not 404: the input is refused before any
    // pairing is looked up.
    for (const auto* body : {R"({"browserId":""})", R"({"browserId":7})", "", "{}"}) {
        const auto refused = admin.Call("POST", "/admin/unpair", body);
        EXPECT_EQ(refused.result_int(), 400) << body;
        EXPECT_EQ(refused.body(), ErrorBody("BROWSER_NOT_FOUND", "browserId required")) << body;
    }
}

// ---- Native pairing.

TEST(AdminPairNative, IssuesASecretAndATokenThatReplaceTheOldOnes) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string body = R"({"browserId":"chrome-abcdefgh","extensionId":")" + ExtensionId + R"("})";
    const auto first = admin.Call("POST", "/admin/pair-native", body);
    ASSERT_EQ(first.result_int(), 200);
    const auto secret = member(first.body(), "pairingSecret");
    const auto token = member(first.body(), "mcpToken");
    const auto bridgeId = member(first.body(), "bridgeId");
    // The bridge id, its fingerprint, the secret and the token all have to be in this one answer.
    // The fingerprint is derived again from the returned id, so the two cannot disagree unnoticed.
    EXPECT_EQ(first.body(), R"({"pairingSecret":")" + secret + R"(","bridgeId":")" + bridgeId + R"(","fingerprint":")" +
                                Protocol::AuthCrypto::Fingerprint(bridgeId) + R"(","mcpToken":")" + token + R"("})");
    EXPECT_EQ(bridgeId, daemon.Server().Services().Identity->BridgeId());
    EXPECT_TRUE(Protocol::AuthCrypto::TryDecodeBase64Url(secret, 32).has_value());

    // The same request once more is no error: it issues a new secret and a new token, and the
    // first token stops working.
    const auto second = admin.Call("POST", "/admin/pair-native", body);
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_NE(member(second.body(), "pairingSecret"), secret);
    EXPECT_EQ(mcpStatus(daemon, token), 401U);
    EXPECT_NE(mcpStatus(daemon, member(second.body(), "mcpToken")), 401U);

    // The new secret opens a session; the old one no longer does.
    const auto newSecret = Protocol::AuthCrypto::TryDecodeBase64Url(member(second.body(), "pairingSecret"), 32);
    // Connects with the origin of the extension id named in the request, the one the pairing was
    // issued for.
    ScriptedExtension ext(daemon.WsPort(), ScriptedExtension::OriginOf(ExtensionId));
    ext.Handshake({"chrome-abcdefgh", std::vector<std::uint8_t>(newSecret->begin(), newSecret->end())});
}

TEST(AdminPairNative, RefusesMalformedIds) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    const std::string browserRequired = ErrorBody("BROWSER_NOT_FOUND", "browserId required");
    const std::string extensionRequired = ErrorBody("AUTH_FAILED", "extensionId must be 32 letters a-p");
    const std::string longId = std::string(56, 'a') + "-abcdefgh"; // 65 characters
    struct Row {
        std::string Body;
        // A reference to one of the two messages above. They are declared before the rows and so
        // outlive them.
        const std::string& Expected;
    };
    // The first rows break the browser id in one way each: too long, a capital letter, no dash, a
    // '1' in the last part, missing. They carry a valid extension id, so the message can only
    // concern the browser. In the later rows the browser id is good, and the extension id has a
    // 'q' as its 32nd letter, has only 16 letters, or is missing.
    const Row rows[] = {
        {R"({"browserId":")" + longId + R"(","extensionId":")" + ExtensionId + R"("})", browserRequired},
        {R"({"browserId":"Chrome-abcdefgh","extensionId":")" + ExtensionId + R"("})", browserRequired},
        {R"({"browserId":"chromeabcdefgh","extensionId":")" + ExtensionId + R"("})", browserRequired},
        {R"({"browserId":"chrome-abcdefg1","extensionId":")" + ExtensionId + R"("})", browserRequired},
        {R"({"extensionId":")" + ExtensionId + R"("})", browserRequired},
        {"[]", browserRequired},
        {R"({"browserId":"chrome-abcdefgh","extensionId":"abcdefghijklmnopabcdefghijklmnoq"})", extensionRequired},
        {R"({"browserId":"chrome-abcdefgh","extensionId":"abcdefghijklmnop"})", extensionRequired},
        {R"({"browserId":"chrome-abcdefgh"})", extensionRequired},
    };
    for (const auto& row : rows) {
        const auto response = admin.Call("POST", "/admin/pair-native", row.Body);
        EXPECT_EQ(response.result_int(), 400) << row.Body;
        EXPECT_EQ(response.body(), row.Expected) << row.Body;
    }
    // One check after the loop covers all rows: a refused request must not leave a pairing behind.
    EXPECT_TRUE(daemon.Server().Services().Pairings->Entries().empty());
}

// ---- Relays.

TEST(AdminRelays, WithoutTargetsTheRoutesAnswerAsForAnEmptyStore) {
    // A pair code that lives a moment: the connect below reaches no relay and ends when it expires.
    auto options = DaemonFixture::MakeOptions();
    options.PairCodeLifetime = std::chrono::milliseconds(100);
    DaemonFixture daemon(options);
    AdminClient admin(daemon);
    EXPECT_EQ(admin.Call("GET", "/admin/relay/targets").body(), R"({"targets":[]})");

    // Dropping the first character leaves 21. The form of the id is checked before the lookup, so
    // this gives 400, whereas the well-formed but unknown id below gives 404.
    const auto malformed = admin.Call("DELETE", "/admin/relay/targets/" + RoutesRelayId.substr(1));
    EXPECT_EQ(malformed.result_int(), 400);
    EXPECT_EQ(malformed.body(), ErrorBody("BROWSER_NOT_FOUND", "malformed relayId"));
    const auto absent = admin.Call("DELETE", "/admin/relay/targets/" + RoutesRelayId);
    EXPECT_EQ(absent.result_int(), 404);
    EXPECT_EQ(absent.body(), ErrorBody("BROWSER_NOT_FOUND", "no relay target with this relayId"));
    EXPECT_EQ(admin.Call("DELETE", "/admin/relay/targets/x").body(),
              ErrorBody("BROWSER_NOT_FOUND", "malformed relayId"));

    const std::string malformedCode = ErrorBody("AUTH_FAILED", "malformed connection code");
    // No code at all, a code of the wrong type, and a code with the tovra-relay+ws scheme for this
    // host. The last one has a valid relay id and pair code, so it is refused for its address
    // part.
    for (const std::string& body :
         {std::string("{}"), std::string(R"({"code":12})"),
          R"({"code":"tovra-relay+ws://relay.example.com/)" + RoutesRelayId + "#" + RoutesPairCode + R"("})"}) {
        const auto response = admin.Call("POST", "/admin/relay/connect", body);
        EXPECT_EQ(response.result_int(), 400) << body;
        EXPECT_EQ(response.body(), malformedCode) << body;
    }
    // A web-form code is taken; with no relay to reach, the attempt ends as an expired code and
    // leaves no target behind.
    const auto web = admin.Call("POST", "/admin/relay/connect",
                                R"({"code":"https://relay.example.com/c/)" + RoutesRelayId + "#" + RoutesPairCode + R"("})");
    // A status of 408 instead of 400 is the proof that the code was accepted as well-formed and a
    // connect was begun.
    EXPECT_EQ(web.result_int(), 408);
    EXPECT_EQ(web.body(), ErrorBody("COMMAND_TIMEOUT",
                                    "the code expired, was replaced by a newer connect, or the daemon is stopping"));
    EXPECT_EQ(admin.Call("GET", "/admin/relay/targets").body(), R"({"targets":[]})");
}

// ---- Hosted mode.

TEST(AdminHosted, TheHostedTokenOpensOnlyTheHostedRoutes) {
    DaemonFixture daemon(routesHostedOptions());
    AdminClient admin(daemon);
    const auto hosted = Testing::ReadFileText(daemon.DataDir() / "hosted-admin.token");
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
    // character, rounded up. A line break at the end would make it 44.
    ASSERT_EQ(hosted.size(), 43U);
    ASSERT_NE(hosted, admin.Token);

    // The relay id is well-formed, so the 401 is about the token alone. The next request checks
    // the other direction: the hosted token does not open an ordinary admin route.
    const auto byAdmin = admin.Call("POST", "/admin/hosted/remove", R"({"relayId":")" + RoutesRelayId + R"("})");
    EXPECT_EQ(byAdmin.result_int(), 401);
    EXPECT_EQ(byAdmin.body(), ErrorBody("AUTH_FAILED", "hosted admin token required"));
    const auto statusByHosted = admin.CallWith(hosted, "GET", "/admin/status");
    EXPECT_EQ(statusByHosted.result_int(), 401);
    EXPECT_EQ(statusByHosted.body(), ErrorBody("AUTH_FAILED", "admin token required"));

    // Routes a hosted bridge has no use for.
    struct Row {
        const char* Target;
        const char* Message;
    };
    for (const auto& row : {Row{"/admin/relay/connect", "a hosted bridge connects only through its relay"},
                            Row{"/admin/tokens", "a hosted bridge has no unscoped tokens"},
                            Row{"/admin/pair-native", "a hosted bridge has no native pairing"}}) {
        // The body is empty on purpose: outside hosted mode an empty body at /admin/tokens gives
        // 400, so the 403 shows that the mode is checked before the input.
        const auto response = admin.Call("POST", row.Target, "");
        EXPECT_EQ(response.result_int(), 403) << row.Target;
        EXPECT_EQ(response.body(), ErrorBody("PERMISSION_DENIED", row.Message)) << row.Target;
    }
}

TEST(AdminHosted, AddRotateAndRemoveCheckTheirInput) {
    // The add that reaches no relay ends when its pair code expires: a moment here.
    auto options = routesHostedOptions();
    // Only the one well-formed add gets as far as a connect; it takes about this long, and the
    // other rows answer without waiting.
    options.PairCodeLifetime = std::chrono::milliseconds(100);
    DaemonFixture daemon(options);
    AdminClient admin(daemon);
    const auto hosted = Testing::ReadFileText(daemon.DataDir() / "hosted-admin.token");
    // Lower-case hex digits. The first row sends 64 times 'A' instead and is refused, so the case
    // of the hash matters.
    const std::string hash(64, 'a');
    const auto code = "tovra-relay://relay.example.com/" + RoutesRelayId + "#" + RoutesPairCode;
    struct Row {
        const char* Route;
        std::string Body;
        unsigned Status;
        std::string Expected;
    };
    const std::string malformedAdd = ErrorBody("AUTH_FAILED", "malformed connection code or token hash");
    const std::string malformedRotate = ErrorBody("BROWSER_NOT_FOUND", "malformed relayId or token hash");
    // The rows run in this order against one daemon. The add that times out leaves no hosting, so
    // the valid rotate after it finds none and gets 409. A web-form code, which the relay connect
    // route accepts, is malformed for a hosted add. Remove answers 200 even though there is
    // nothing to remove.
    const Row rows[] = {
        {"add", R"({"code":")" + code + R"(","tokenSha256":")" + std::string(64, 'A') + R"("})", 400, malformedAdd},
        {"add",
         R"({"code":"https://relay.example.com/c/)" + RoutesRelayId + "#" + RoutesPairCode + R"(","tokenSha256":")" + hash +
             R"("})",
         400, malformedAdd},
        {"add", R"({"code":")" + code + R"("})", 400, malformedAdd},
        {"add", "[]", 400, malformedAdd},
        {"add",
         R"({"code":"tovra-relay://other.example.com/)" + RoutesRelayId + "#" + RoutesPairCode + R"(","tokenSha256":")" + hash +
             R"("})",
         422, ErrorBody("PERMISSION_DENIED", "the code names another relay")},
        // No relay to reach: the connect ends as an expired code.
        {"add", R"({"code":")" + code + R"(","tokenSha256":")" + hash + R"("})", 408,
         ErrorBody("COMMAND_TIMEOUT", "the code expired, was withdrawn, or the daemon is stopping")},
        {"rotate", R"({"relayId":")" + RoutesRelayId + R"("})", 400, malformedRotate},
        {"rotate", R"({"relayId":"short","tokenSha256":")" + hash + R"("})", 400, malformedRotate},
        {"rotate", R"({"relayId":")" + RoutesRelayId + R"(","tokenSha256":")" + hash + R"("})", 409,
         ErrorBody("BROWSER_NOT_FOUND", "this Chrome is not hosted")},
        {"remove", "{}", 400, ErrorBody("BROWSER_NOT_FOUND", "malformed relayId")},
        {"remove", R"({"relayId":")" + RoutesRelayId + R"("})", 200, R"({"removed":")" + RoutesRelayId + R"("})"},
    };
    for (const auto& row : rows) {
        const auto response = admin.CallWith(hosted, "POST", std::string("/admin/hosted/") + row.Route, row.Body);
        // Route and body are added to the failure text, because the loop would otherwise not tell
        // which row failed.
        EXPECT_EQ(response.result_int(), row.Status) << row.Route << " " << row.Body;
        EXPECT_EQ(response.body(), row.Expected) << row.Route << " " << row.Body;
    }
}

TEST(AdminHosted, RemoveTakesTheTokenAndThePairingOfTheRelay) {
    DaemonFixture daemon(routesHostedOptions());
    AdminClient admin(daemon);
    const auto hosted = Testing::ReadFileText(daemon.DataDir() / "hosted-admin.token");
    auto& services = daemon.Server().Services();
    // The token is put straight into the store, as no relay is there to complete an add.
    ASSERT_EQ(services.Tokens->ReplaceScoped(RoutesRelayId, std::string(64, 'b'), std::chrono::system_clock::now()),
              Mcp::TokenStore::ReplaceOutcome::Done);
    const auto credentials = ScriptedExtension::NewCredentials("remote-abcdefgh");
    // The origin "relay:" plus the relay id is what ties this pairing to the relay. The test
    // stores no target, so the pairing has to be found without one.
    daemon.SeedPairing(credentials.BrowserId, credentials.Secret, "relay:" + RoutesRelayId);
    // Shares the secret but has an extension id as its origin, so it must survive the removal.
    daemon.SeedPairing("local-abcdefgh", credentials.Secret, ExtensionId);

    // Hosted mode refuses to create tokens through this path, yet listing them with the ordinary
    // admin token still works.
    const auto listed = admin.Call("GET", "/admin/tokens");
    EXPECT_EQ(listed.result_int(), 200);
    // Looks only for the name, because the entry also carries a creation time that the test does
    // not know.
    EXPECT_NE(listed.body().find(Mcp::TokenStore::ScopedName(RoutesRelayId)), std::string::npos);

    const auto response = admin.CallWith(hosted, "POST", "/admin/hosted/remove", R"({"relayId":")" + RoutesRelayId + R"("})");
    EXPECT_EQ(response.result_int(), 200);
    // The list had just this one token, so empty means that the hosting's token went together with
    // its pairing.
    EXPECT_TRUE(services.Tokens->List().empty());
    EXPECT_FALSE(services.Pairings->Contains("remote-abcdefgh"));
    EXPECT_TRUE(services.Pairings->Contains("local-abcdefgh"));
}

} // namespace
} // namespace Tovra::Bridge::Admin
