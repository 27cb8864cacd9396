// A browser on another machine through a relay, end to end: `connect <connection code>` on the
// admin API pairs it through a scripted relay, its link loop dials it again with the new secret,
// and an agent's tool call is answered by the far browser; a relay-scoped token sees only that
// browser and dies with the relay target.

#include "support/AdminClient.hpp"
#include "support/DaemonFixture.hpp"
#include "support/McpToolCalls.hpp"
#include "support/PageReadAnswers.hpp"
#include "support/RelaySeeds.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/ScriptedRelay.hpp"
#include "support/StateFiles.hpp"
#include "support/TempFolder.hpp"
#include "support/WaitUntil.hpp"

#include "Mcp/TokenStore.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/AuthCrypto.hpp"

#include <gtest/gtest.h>

#include <future>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;

constexpr std::string_view EndToEndRelayId = "Ab-_0123456789abcdefgh";
constexpr std::string_view EndToEndPairCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view FarBrowser = "chrome-farfarfa";
constexpr std::string_view LocalBrowser = "edge-localloc";
constexpr std::string_view Page = "page_aaaaaaaaaaaaaaaa";

TEST(RelayEndToEndTest, ConnectPairsThroughTheRelayAndTheFarBrowserAnswersToolCalls) {
    DaemonFixture daemon;
    AdminClient admin(daemon);
    ScriptedRelay relay;
    const auto pairings = daemon.Server().Services().Pairings;
    relay.Queue({ScriptedRelay::StreamOpen{},
                 ScriptedRelay::Handshake{[] { return std::vector<std::uint8_t>(EndToEndPairCode.begin(), EndToEndPairCode.end()); }},
                 ScriptedRelay::Bridge{}});
    // Link dials: the tunnel's PSK is the pairing secret the daemon keeps.
    relay.SetDefault({ScriptedRelay::StreamOpen{}, ScriptedRelay::Handshake{[pairings] {
                          const auto pairing = pairings->TryGet(FarBrowser);
                          const auto bytes = pairing->Secret.Bytes();
                          return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
                      }},
                      ScriptedRelay::Bridge{}});

    const std::string code = "tovra-relay+ws://127.0.0.1:" + std::to_string(relay.Port()) + "/" + std::string(EndToEndRelayId) +
                             "#" + std::string(EndToEndPairCode);
    auto connect = std::async(std::launch::async, [&] {
        return admin.Call("POST", "/admin/relay/connect", R"({"code":")" + code + R"("})");
    });
    Protocol::PairDone done;
    {
        ScriptedExtension pairing(relay.ExtensionPort());
        done = pairing.Pair(EndToEndPairCode, std::string(FarBrowser));
        pairing.Close(1000);
        pairing.WaitClosed();
    }
    const auto connected = connect.get();
    ASSERT_EQ(connected.result_int(), 200) << connected.body();
    EXPECT_NE(connected.body().find(R"("browserId":"chrome-farfarfa")"), std::string::npos) << connected.body();
    EXPECT_EQ(relay.DialAt(0).Target, "/v1/stream?dial=" + std::string(EndToEndRelayId) + "&kind=pair");

    // The link loop dials again, now with the pairing secret, and the far browser comes up.
    ScriptedExtension far(relay.ExtensionPort());
    AnswerPageReads(far, "far", "- text");
    const auto secret = Protocol::AuthCrypto::TryDecodeBase64Url(done.PairingSecret, 32);
    ASSERT_TRUE(secret);
    far.Handshake({std::string(FarBrowser), std::vector<std::uint8_t>(secret->begin(), secret->end())}, 19,
                  {ScriptedExtension::MakePage(std::string(Page))});
    EXPECT_EQ(relay.DialAt(1).Target, "/v1/stream?dial=" + std::string(EndToEndRelayId) + "&kind=link");
    const auto targets = admin.Call("GET", "/admin/relay/targets");
    EXPECT_NE(targets.body().find(R"("state":"active","connected":true)"), std::string::npos) << targets.body();

    // A browser on this PC as well, which the relay's token must not see.
    const auto local = ScriptedExtension::NewCredentials(std::string(LocalBrowser));
    daemon.SeedPairing(LocalBrowser, local.Secret, ScriptedExtension::DefaultExtensionId);
    ScriptedExtension near(daemon.WsPort());
    near.Handshake(local, 19, {ScriptedExtension::MakePage("page_bbbbbbbbbbbbbbbb")});

    const std::string token(43, 'A');
    daemon.Server().Services().Tokens->ReplaceScoped(EndToEndRelayId, Mcp::TokenStore::Hash(token),
                                                     std::chrono::system_clock::now());
    const auto browsers = CallTool(daemon.HttpPort(), token, "browser_list", "{}");
    ASSERT_NE(browsers.Result, nullptr) << browsers.Body.ToJson();
    EXPECT_NE(browsers.Text(0).find(std::string(FarBrowser)), std::string::npos) << browsers.Text(0);
    EXPECT_EQ(browsers.Text(0).find(std::string(LocalBrowser)), std::string::npos) << browsers.Text(0);

    const std::string ids =
        R"({"browserId":")" + std::string(FarBrowser) + R"(","pageId":")" + std::string(Page) + R"("})";
    const auto text = CallTool(daemon.HttpPort(), token, "page_get_text", ids);
    ASSERT_NE(text.Result, nullptr) << text.Body.ToJson();
    EXPECT_EQ(text.Text(0), R"({"text":"hello","truncated":false})");

    // Removing the relay target ends the link's session and revokes the relay's token.
    const auto removed = admin.Call("DELETE", "/admin/relay/targets/" + std::string(EndToEndRelayId));
    EXPECT_EQ(removed.result_int(), 200) << removed.body();
    EXPECT_EQ(far.WaitClosed(), 1001);
    EXPECT_THROW(CallTool(daemon.HttpPort(), token, "browser_list", "{}"), std::runtime_error);
    EXPECT_FALSE(pairings->Contains(FarBrowser));
}

} // namespace
} // namespace Tovra::Bridge::Relay

namespace Tovra::Bridge::Relay {
namespace {

// A target rejected before the daemon started is still dialed; the stream that opens makes it
// active again, and when the relay itself ends the running stream with its quota close, the relay
// stays blocked for the seconds it named before the next dial.
TEST(RelayEndToEndTest, ALinkComesBackFromRejectionAndHonoursTheRelaysQuotaClose) {
    ScriptedRelay relay;
    TempFolder data;
    const auto credentials = ScriptedExtension::NewCredentials(std::string(FarBrowser));
    seedRelayBrowser(data.Path(), EndToEndRelayId, relay.Url(), FarBrowser, credentials.Secret, "rejected");
    relay.Queue({ScriptedRelay::StreamOpen{}, ScriptedRelay::Handshake{[&] { return credentials.Secret; }},
                 ScriptedRelay::Bridge{ScriptedRelay::Close{4529, "600"}}});
    relay.SetDefault({ScriptedRelay::Close{4000, ""}, ScriptedRelay::AwaitDaemonClose{}});

    auto clock = std::make_shared<Platform::ManualClock>();
    auto options = DaemonFixture::MakeOptions();
    options.DataDir = data.Path();
    DaemonFixture daemon(options, clock);
    AdminClient admin(daemon);
    {
        ScriptedExtension far(relay.ExtensionPort());
        far.Handshake(credentials);
        EXPECT_NE(admin.Call("GET", "/admin/relay/targets").body().find(R"("state":"active","connected":true)"),
                  std::string::npos);
        far.Close(1000);
        far.WaitClosed();
    }
    // Blocked until the manual clock's now + 600 s; no dial meanwhile.
    waitUntil(
        [&] {
            return admin.Call("GET", "/admin/relay/targets").body().find(R"("blockedUntil":"2025-01-01T00:10:00Z")") !=
                   std::string::npos;
        },
        "the quota block");
    EXPECT_EQ(relay.DialCount(), 1u);
    clock->Advance(std::chrono::seconds(600));
    relay.WaitDials(2);
    waitUntil([&] { return relay.DialAt(1).Upgraded; }, "the second dial's request");
    EXPECT_EQ(relay.DialAt(1).Target, "/v1/stream?dial=" + std::string(EndToEndRelayId) + "&kind=link");
}

} // namespace
} // namespace Tovra::Bridge::Relay
